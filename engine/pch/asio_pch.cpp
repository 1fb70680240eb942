// The translation unit that builds the brindle_asio_pch precompiled header
// (see engine/CMakeLists.txt); it has no code of its own.

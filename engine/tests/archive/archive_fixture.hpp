#pragma once
// Test archives built in memory with libarchive's writer, a hand-assembled
// ZIP for entry codecs that writer cannot produce, and a fixture with a cache
// directory to unpack into.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brindle::testing {

namespace fs = std::filesystem;

struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string content;  // a file's bytes or a link's target
  mode_t perm = 0644;
  time_t mtime = 1'600'000'000;
  std::int64_t owner = 0;  // uid and gid
  std::vector<std::pair<std::string, std::string>> xattrs;
};

inline ArchiveEntry entry(ArchiveEntry::Kind kind, std::string path, std::string content = {},
                          mode_t perm = 0644) {
  ArchiveEntry e;
  e.kind = kind;
  e.path = std::move(path);
  e.content = std::move(content);
  e.perm = perm;
  return e;
}
inline ArchiveEntry file(std::string path, std::string content, mode_t perm = 0644) {
  return entry(ArchiveEntry::Kind::File, std::move(path), std::move(content), perm);
}
inline ArchiveEntry dir(std::string path, mode_t perm = 0755) {
  return entry(ArchiveEntry::Kind::Dir, std::move(path), {}, perm);
}
inline ArchiveEntry symlink(std::string path, std::string target) {
  return entry(ArchiveEntry::Kind::Symlink, std::move(path), std::move(target), 0777);
}
inline ArchiveEntry hardlink(std::string path, std::string target) {
  return entry(ArchiveEntry::Kind::Hardlink, std::move(path), std::move(target));
}

enum class Container { TarGz, Tar, ZipStored, ZipDeflate };

namespace detail {

inline la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A test archive that cannot be built fails the test that wanted it.
inline void check(struct archive* a, int r) {
  if (r < ARCHIVE_WARN) ADD_FAILURE() << "building the test archive: " << (archive_error_string(a) ?: "?");
}

struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

}  // namespace detail

inline std::string build_archive(Container container, const std::vector<ArchiveEntry>& entries) {
  std::string out;
  std::unique_ptr<struct archive, detail::WriterFree> w(archive_write_new());
  struct archive* a = w.get();
  switch (container) {
    case Container::TarGz:
      detail::check(a, archive_write_set_format_pax_restricted(a));
      detail::check(a, archive_write_add_filter_gzip(a));
      break;
    case Container::Tar: detail::check(a, archive_write_set_format_pax_restricted(a)); break;
    case Container::ZipStored:
    case Container::ZipDeflate:
      detail::check(a, archive_write_set_format_zip(a));
      detail::check(a, archive_write_set_format_option(
                           a, "zip", "compression", container == Container::ZipStored ? "store" : "deflate"));
      break;
  }
  detail::check(a, archive_write_set_bytes_in_last_block(a, 1));
  detail::check(a, archive_write_open(a, &out, nullptr, detail::append_to_string, nullptr));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry* ae = entry.get();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, e.mtime, 0);
    archive_entry_set_uid(ae, e.owner);
    archive_entry_set_gid(ae, e.owner);
    for (const auto& [name, value] : e.xattrs) {
      archive_entry_xattr_add_entry(ae, name.c_str(), value.data(), value.size());
    }
    bool with_data = false;
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        with_data = true;
        break;
      case ArchiveEntry::Kind::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case ArchiveEntry::Kind::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
    }
    detail::check(a, archive_write_header(a, ae));
    if (with_data && !e.content.empty()) {
      if (archive_write_data(a, e.content.data(), e.content.size()) < 0) detail::check(a, ARCHIVE_FATAL);
    }
  }
  detail::check(a, archive_write_close(a));
  return out;
}

// The bytes of `data` in one of libarchive's compression streams.
inline std::string compress(int filter, std::string_view data) {
  std::string out;
  std::unique_ptr<struct archive, detail::WriterFree> w(archive_write_new());
  struct archive* a = w.get();
  detail::check(a, archive_write_set_format_raw(a));
  detail::check(a, archive_write_add_filter(a, filter));
  detail::check(a, archive_write_set_bytes_in_last_block(a, 1));
  detail::check(a, archive_write_open(a, &out, nullptr, detail::append_to_string, nullptr));
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), "data");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  detail::check(a, archive_write_header(a, entry.get()));
  if (archive_write_data(a, data.data(), data.size()) < 0) detail::check(a, ARCHIVE_FATAL);
  detail::check(a, archive_write_close(a));
  return out;
}

// One member of a hand-assembled ZIP: its method and already compressed payload.
struct ZipMember {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::string payload;
  std::string plain;  // for the CRC and the size
  std::uint32_t unix_mode = 0100644;
};

// ZIP method 14 wants its own header in front of the raw LZMA data, where
// the .lzma stream has the properties and an 8-byte size.
inline ZipMember zip_lzma_member(std::string name, std::string plain) {
  std::string alone = compress(ARCHIVE_FILTER_LZMA, plain);
  std::string payload = {'\x10', '\x02', '\x05', '\x00'};  // version 16.2, 5 property bytes
  payload += alone.substr(0, 5);
  payload += alone.substr(13);
  return {std::move(name), 14, 0x0002 /* end marker present */, std::move(payload), std::move(plain)};
}

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline std::string hand_zip(const std::vector<ZipMember>& members) {
  auto le16 = [](std::string& o, std::uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
  };
  auto le32 = [&](std::string& o, std::uint32_t v) {
    le16(o, v & 0xFFFF);
    le16(o, v >> 16);
  };
  std::string out, central;
  for (const auto& m : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(m.plain);
    auto common = [&](std::string& o) {
      le16(o, 63);  // version needed
      le16(o, m.flags);
      le16(o, m.method);
      le16(o, 0);     // time
      le16(o, 0x21);  // date: 1980-01-01
      le32(o, crc);
      le32(o, static_cast<std::uint32_t>(m.payload.size()));
      le32(o, static_cast<std::uint32_t>(m.plain.size()));
      le16(o, static_cast<std::uint32_t>(m.name.size()));
      le16(o, 0);  // extra field
    };
    le32(out, 0x04034B50);
    common(out);
    out += m.name;
    out += m.payload;

    le32(central, 0x02014B50);
    le16(central, (3u << 8) | 63);  // made by: Unix
    common(central);
    le16(central, 0);  // comment
    le16(central, 0);  // disk
    le16(central, 0);  // internal attributes
    le32(central, m.unix_mode << 16);
    le32(central, offset);
    central += m.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  le32(out, 0x06054B50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<std::uint32_t>(members.size()));
  le16(out, static_cast<std::uint32_t>(members.size()));
  le32(out, static_cast<std::uint32_t>(central.size()));
  le32(out, central_offset);
  le16(out, 0);
  return out;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A service cache directory in a temporary directory: `archive` is written
// into it and unpacked into its `extracted`.
class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "brindle-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    cache_ = root_ / "services" / "svc" / "0123456789abcdef";
    fs::create_directories(cache_);
  }
  void TearDown() override {
    // The archives make some directories read-only.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }

  fs::path write_archive(const std::string& name, const std::string& bytes) {
    fs::path path = cache_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path extracted() const { return cache_ / "extracted"; }

  // Everything below `dir`, sorted: directories end in "/", links show "-> target".
  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_symlink()) {
        out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
      } else if (it->is_directory()) {
        out.push_back(rel + "/");
      } else {
        out.push_back(rel);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path root_;
  fs::path cache_;
};

}  // namespace brindle::testing

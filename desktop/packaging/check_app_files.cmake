# cmake -DFILES="a;b;..." -P check_app_files.cmake: fails naming every file
# of the application directory that the build has not made.
set(missing "")
foreach(file ${FILES})
  if(NOT EXISTS "${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " lines)
  message(FATAL_ERROR "the application directory lacks:\n  ${lines}")
endif()

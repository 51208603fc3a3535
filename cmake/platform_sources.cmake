# Platform code sits beside its counterpart as name_posix.cpp and
# name_windows.cpp (tests as name_posix_test.cpp and name_windows_test.cpp);
# each build compiles the files of its own system only.
function(velmora_platform_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# Build speed-ups that change nothing in what is built. Each is used only when
# its tool is installed, so a plain CMake build still works without them.

option(VELMORA_CCACHE "Compile through ccache when it is installed" ON)
option(VELMORA_FAST_LINKER "Link with mold (or lld) when installed" ON)
option(VELMORA_UNITY_BUILD "Compile each target's sources in batches of eight" ON)

# Most of a compile is spent instantiating the same Asio, SSL and coroutine
# templates again in every file; a batch instantiates them once.
if(VELMORA_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # GCC warns about types from an unnamed namespace inside templates unless
  # they come from the main file, which a batched source never is.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# Line tables are what backtraces, perf and sanitizer reports read; full debug
# info tripled the objects and cost a fifth of the compile time.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

if(VELMORA_CCACHE)
  find_program(VELMORA_CCACHE_PROGRAM ccache)
  if(VELMORA_CCACHE_PROGRAM)
    # The precompiled header is shared by every target, so ccache must accept
    # it. Paths are made relative to the source tree; files built without the
    # header can then hit entries made in another clone, but the header's own
    # image differs per build tree, so most hits come from the same tree.
    set(CMAKE_CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
        CCACHE_NOHASHDIR=1
        ${VELMORA_CCACHE_PROGRAM})
  endif()
endif()

# Both link ELF only; the Windows build keeps MinGW's own linker.
if(VELMORA_FAST_LINKER AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  find_program(VELMORA_MOLD mold)
  find_program(VELMORA_LLD ld.lld)
  if(VELMORA_MOLD)
    add_link_options(-fuse-ld=mold)
  elseif(VELMORA_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# One precompiled header, made once and reused by every target: Asio, its TLS
# layer and the standard headers nearly every source file pulls in. Beast and
# JSON stay out: few files use them and they would slow every other one.
add_library(velmora_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(velmora_pch PUBLIC Boost::headers OpenSSL::SSL Threads::Threads)
target_precompile_headers(velmora_pch PRIVATE
  <boost/asio.hpp>
  <boost/asio/ssl.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <chrono> <cstdint> <functional> <map> <memory> <mutex> <string> <string_view> <vector>)

function(velmora_use_pch target)
  target_precompile_headers(${target} REUSE_FROM velmora_pch)
endfunction()

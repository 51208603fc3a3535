# What the Windows build takes in place of Debian's Linux libraries. Boost's
# headers serve every target, but its compiled JSON and URL parts exist for
# Linux only: they are built here from their single-file sources. GoogleTest
# is built from Debian's source package.

# Windows 10 and later: the console's virtual-terminal mode and the socket
# calls the client uses are there.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# System error texts in UTF-8, as every other text of the program, instead of
# the console's ANSI code page: a localized message stays readable in the log.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
# One self-contained program: no MinGW runtime DLLs to ship beside it.
add_link_options(-static)
# Objects of the unity batches outgrow the PE/COFF section limit.
add_compile_options(-Wa,-mbig-obj)

set(VELMORA_BOOST_INCLUDE /usr/include/boost CACHE PATH "Boost's header directory")
# Only boost/ itself may be on the include path: the rest of /usr/include is
# the Linux C library, which must not shadow MinGW's.
set(_boost_stage ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${_boost_stage})
if(NOT EXISTS ${_boost_stage}/boost)
  file(CREATE_LINK ${VELMORA_BOOST_INCLUDE} ${_boost_stage}/boost SYMBOLIC)
endif()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_boost_stage})
set_property(TARGET Boost::headers PROPERTY SYSTEM TRUE)
# Asio's sockets, and the random names of its pipes.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)

add_library(velmora_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_link_libraries(velmora_boost_json PUBLIC Boost::headers)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_library(Boost::json ALIAS velmora_boost_json)

add_library(velmora_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(velmora_boost_url PUBLIC Boost::headers)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_library(Boost::url ALIAS velmora_boost_url)

if(VELMORA_BUILD_TESTS)
  set(VELMORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VELMORA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

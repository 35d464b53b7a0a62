# The libraries of the Windows cross build, from the prefix that
# scripts/windows-deps fills (NORVANE_WINDOWS_DEPS, set by the toolchain
# file), under the names the Linux build gets from find_package and
# pkg-config, so that the targets below link the same way on both.
set(deps ${NORVANE_WINDOWS_DEPS})

# NOGDI: wingdi.h defines ERROR, which ConnectorState::ERROR must not meet.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN NOGDI _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# One executable with nothing to install beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

function(norvane_static_library name library)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${library}
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)
  if(ARGN)
    set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

# Header-only libraries: the prefix links their Linux headers.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
# Boost.URL is compiled into the connector's library (boost_url_windows.cpp).
add_library(Boost::url INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::url PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

norvane_static_library(OpenSSL::Crypto ${deps}/lib/libcrypto.a ws2_32 crypt32 advapi32 user32 bcrypt)
norvane_static_library(OpenSSL::SSL ${deps}/lib/libssl.a OpenSSL::Crypto)
norvane_static_library(PkgConfig::UTF8PROC ${deps}/lib/libutf8proc.a)
set_property(TARGET PkgConfig::UTF8PROC PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
norvane_static_library(PkgConfig::LIBARCHIVE ${deps}/lib/libarchive.a ZLIB::ZLIB bcrypt)
set_property(TARGET PkgConfig::LIBARCHIVE PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
if(NORVANE_WITH_LIBSSH)
  norvane_static_library(PkgConfig::LIBSSH ${deps}/lib/libssh.a OpenSSL::Crypto ZLIB::ZLIB ws2_32 iphlpapi)
  set_property(TARGET PkgConfig::LIBSSH PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC)
endif()

if(NORVANE_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # GoogleTest from the sources Debian ships with libgtest-dev.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
endif()

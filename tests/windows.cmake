# The tests of the Windows build, cross-built and run by CTest under Wine
# (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR). The unit tests that run
# here are every *_test.cpp of a folder but those listed below, each with the
# reason it stays with the Linux build, plus the *_windows_test.cpp files that
# test what only Windows has.
set(support_sources support/scoped_env.cpp support/scoped_env_windows.cpp support/http_client.cpp
  support/fake_relay.cpp support/tcp_service.cpp support/connect_proxy.cpp)
add_library(norvane_testsupport STATIC ${support_sources})
target_include_directories(norvane_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(norvane_testsupport PUBLIC norvane norvane_devrelay GTest::gtest)
target_compile_definitions(norvane_testsupport PUBLIC
  NORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
  NORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

set(linux_only
  # Program runs through bash, sh, sleep and kill, POSIX signals and
  # process groups; runner_windows_test.cpp covers the runner with helper
  # programs built for Windows.
  process/runner_test.cpp
  # The account database and getuid.
  process/user_test.cpp
  # Runs bash and ssh.
  commands/shell_test.cpp commands/transfer_test.cpp commands/dispatcher_test.cpp
  # POSIX locales, names that are not UTF-8, /dev/full and tar's own reading.
  commands/tree_archive_test.cpp
  # Key modes and ssh-keygen.
  credentials/keys_test.cpp credentials/bootstrap_test.cpp credentials/bootstrap_without_libssh_test.cpp
  credentials/password_login_with_libssh_test.cpp
  # File descriptors, fork and flock; the raise channel's socket modes and
  # peer users.
  desktop/application_test.cpp desktop/single_instance_test.cpp desktop/raise_channel_test.cpp
  # Key directory modes and programs found on a POSIX PATH.
  diagnostics/check_test.cpp
  # The handlers run bash; the server's tests peek with POSIX recv.
  localapi/handlers_test.cpp localapi/server_test.cpp
  # Linux's socket diagnostics.
  localapi/peer_owner_test.cpp)

foreach(folder IN LISTS NORVANE_FOLDERS)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/norvane/${folder}/*_test.cpp)
  foreach(excluded IN LISTS linux_only)
    list(FILTER tests EXCLUDE REGEX "/${excluded}$")
  endforeach()
  if(tests)
    add_executable(${folder}_test ${tests})
    target_link_libraries(${folder}_test PRIVATE norvane norvane_testsupport GTest::gtest_main GTest::gmock)
    # GCC 12 at -O2 misreads libstdc++'s strings inlined into the tests'
    # tables of cases (uninitialised members, overlapping copies of 2^63 bytes).
    target_compile_options(${folder}_test PRIVATE -Wno-maybe-uninitialized -Wno-restrict)
    # Listed when CTest runs, under the run's Wine prefix, not at build time.
    gtest_discover_tests(${folder}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
      PROPERTIES LABELS "windows;${folder}")
  endif()
endforeach()

# A small program that stands in for bash and the tools in the tests: it
# prints, sleeps, exits with a status, starts a child of its own, writes a
# key pair as ssh-keygen would and holds the single-instance lock.
add_executable(runner_helper windows/runner_helper.cpp)
target_link_options(runner_helper PRIVATE -municode)  # wmain: the arguments as UTF-16
foreach(test process_test credentials_test desktop_test)
  if(TARGET ${test})
    add_dependencies(${test} runner_helper)
    target_compile_definitions(${test} PRIVATE RUNNER_HELPER="$<TARGET_FILE:runner_helper>")
  endif()
endforeach()

# The session against the fake relay, over TLS too: the integration tests
# that need no bash, ssh or cluster.
add_executable(session_test session_test.cpp)
target_link_libraries(session_test PRIVATE norvane norvane_testsupport GTest::gtest_main GTest::gmock)
gtest_discover_tests(session_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
  PROPERTIES LABELS "windows;session")

# The archive test reads the archive back with the library.
if(TARGET commands_test)
  target_link_libraries(commands_test PRIVATE PkgConfig::LIBARCHIVE)
endif()

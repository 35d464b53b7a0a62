# The AppKit front end of the desktop application.
#
# On Apple platforms `norvane_add_macos_desktop()` builds it as the
# application bundle norvane-connector-desktop.app. Elsewhere
# `norvane_add_appkit_gnustep_check()` compiles the same adapter sources with
# clang against GNUstep and links them into an executable, so that a typo or a
# C++/Objective-C++ mismatch shows up without a Mac. Both need the OBJCXX
# language enabled by the caller's top-level project.

set(NORVANE_APPKIT_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/norvane/desktop/macos)
cmake_path(NORMAL_PATH NORVANE_APPKIT_DIR)

# The adapter's sources: the same list for the Apple build and the check.
set(NORVANE_APPKIT_SOURCES
  ${NORVANE_APPKIT_DIR}/appkit_front_end.mm
  ${NORVANE_APPKIT_DIR}/appkit_platform.mm
  ${NORVANE_APPKIT_DIR}/appkit_window.mm)

# The desktop application's entry on macOS.
set(NORVANE_APPKIT_MAIN ${CMAKE_CURRENT_LIST_DIR}/../apps/desktop_main_macos.cpp)
cmake_path(NORMAL_PATH NORVANE_APPKIT_MAIN)

# The branding image, copied into the bundle's resource directory under
# "assets", where the application looks for its images.
set(NORVANE_APPKIT_ICON ${CMAKE_CURRENT_LIST_DIR}/../assets/norvane-connector-512.png)
cmake_path(NORMAL_PATH NORVANE_APPKIT_ICON)

# Adds `norvane_appkit` and the bundle `norvane-connector-desktop`. The bundle
# is an ordinary application (LSUIElement false): a Dock icon, and a window
# that comes to the front.
function(norvane_add_macos_desktop)
  add_library(norvane_appkit STATIC ${NORVANE_APPKIT_SOURCES})
  target_compile_options(norvane_appkit PRIVATE -fobjc-exceptions)
  target_link_libraries(norvane_appkit PUBLIC norvane "-framework AppKit" "-framework UserNotifications")

  add_executable(norvane-connector-desktop MACOSX_BUNDLE ${NORVANE_APPKIT_MAIN} ${NORVANE_APPKIT_ICON})
  set_source_files_properties(${NORVANE_APPKIT_ICON} PROPERTIES MACOSX_PACKAGE_LOCATION Resources/assets)
  set_target_properties(norvane-connector-desktop PROPERTIES
    MACOSX_BUNDLE_INFO_PLIST ${NORVANE_APPKIT_DIR}/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME "Norvane Connector"
    MACOSX_BUNDLE_GUI_IDENTIFIER "org.norvane.connector"
    MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}")
  target_link_libraries(norvane-connector-desktop PRIVATE norvane_appkit CLI11::CLI11)
endfunction()

# Adds `norvane_appkit_gnustep` (the adapter, compiled by clang against
# GNUstep with the compatibility header forced in first) and the executable
# `norvane-connector-desktop-gnustep` that links it with the real entry.
# GNUstep has no working status bar, so the result is linked and only started
# with --version, which loads it (libraries and Objective-C classes) and ends
# before any AppKit call.
function(norvane_add_appkit_gnustep_check)
  find_program(NORVANE_GNUSTEP_CONFIG gnustep-config REQUIRED)
  execute_process(COMMAND ${NORVANE_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_HEADERS
    OUTPUT_VARIABLE gnustep_headers OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # GNUstep on Debian uses the GCC Objective-C runtime, whose headers live in GCC's own include directory.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE gcc_headers OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  find_library(NORVANE_GNUSTEP_GUI gnustep-gui REQUIRED)
  find_library(NORVANE_GNUSTEP_BASE gnustep-base REQUIRED)
  find_library(NORVANE_BLOCKS_RUNTIME BlocksRuntime REQUIRED)

  set(compat ${NORVANE_APPKIT_DIR}/gnustep)
  add_library(norvane_appkit_gnustep STATIC ${NORVANE_APPKIT_SOURCES} ${compat}/gnustep_compat.mm)
  target_include_directories(norvane_appkit_gnustep PRIVATE ${compat}/include)
  target_include_directories(norvane_appkit_gnustep SYSTEM PRIVATE ${gnustep_headers})
  target_compile_definitions(norvane_appkit_gnustep PRIVATE
    GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_GUI_LIBRARY=1 GNU_RUNTIME=1)
  # What Apple's compiler flags fails the check here: a selector that AppKit
  # does not declare, an object passed where a protocol is wanted that does
  # not declare it, a protocol or class whose methods are not all there, a
  # message to a class that does not declare it.
  target_compile_options(norvane_appkit_gnustep PRIVATE
    -fobjc-runtime=gcc -fblocks -fobjc-exceptions -fconstant-string-class=NSConstantString
    -idirafter ${gcc_headers} -include ${compat}/gnustep_compat.h
    -Wall -Wextra -Wincompatible-pointer-types -Wprotocol -Wincomplete-implementation -Wobjc-method-access
    -Werror)
  target_link_libraries(norvane_appkit_gnustep PUBLIC
    norvane ${NORVANE_GNUSTEP_GUI} ${NORVANE_GNUSTEP_BASE} objc ${NORVANE_BLOCKS_RUNTIME})

  add_executable(norvane-connector-desktop-gnustep ${NORVANE_APPKIT_MAIN})
  target_link_libraries(norvane-connector-desktop-gnustep PRIVATE norvane_appkit_gnustep CLI11::CLI11)
  # The library's C++ side is built with the project's C++ compiler and flags; it links the whole.
  set_target_properties(norvane-connector-desktop-gnustep PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

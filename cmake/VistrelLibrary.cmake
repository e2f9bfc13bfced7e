# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Helpers for the shared libraries the project ships and their packages.
#
# Versioning: every library's file is lib<name>.so.<PROJECT_VERSION> and its
# SONAME lib<name>.so.<PROJECT_VERSION_MAJOR>. The major version goes up with
# every change that breaks the binary interface; the package version files
# accept the same major version only. The controls keep their data behind a
# private pointer, so that adding a member to one is not such a change.
#
# Visibility: everything is compiled with hidden visibility (set at the top
# level); only what a public header marks with the library's export macro is
# exported.

include(GenerateExportHeader)
include(CMakePackageConfigHelpers)

set(VISTREL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# vistrel_shared_library(<target> BASE_NAME <MACRO_BASE> HEADER <dir/name_export.h>)
# Versions <target> and writes its export header into the build tree's
# include folder, which becomes part of the target's public include path.
function(vistrel_shared_library target)
  cmake_parse_arguments(L "" "BASE_NAME;HEADER" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  generate_export_header(${target}
    BASE_NAME ${L_BASE_NAME}
    EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/include/${L_HEADER})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>)
endfunction()

# vistrel_install_library(<target>
#     PACKAGE <CMake package name>       find_package(<name>), target <name>::<export name>
#     PKGCONFIG <pkg-config module name>
#     DESCRIPTION <one line>
#     HEADERS <files...>                 installed into <includedir>[/<INCLUDE_SUBDIR>]/<HEADER_DIR>
#     HEADER_DIR <dir>                   the folder the headers are included by, e.g. vosk
#     [INCLUDE_SUBDIR <dir>]             an extra level that keeps a generic HEADER_DIR out of <includedir>
#     [DEPENDENCIES <"Pkg args"...>]     find_dependency() calls of the package file
#     [PC_REQUIRES <modules...>])        pkg-config modules the library's headers need
function(vistrel_install_library target)
  cmake_parse_arguments(L ""
    "PACKAGE;PKGCONFIG;DESCRIPTION;HEADER_DIR;INCLUDE_SUBDIR"
    "HEADERS;DEPENDENCIES;PC_REQUIRES" ${ARGN})

  set(include_root ${CMAKE_INSTALL_INCLUDEDIR})
  if(L_INCLUDE_SUBDIR)
    set(include_root ${CMAKE_INSTALL_INCLUDEDIR}/${L_INCLUDE_SUBDIR})
  endif()
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${L_PACKAGE})

  install(TARGETS ${target} EXPORT ${L_PACKAGE}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT libraries NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${include_root})
  install(FILES ${L_HEADERS} DESTINATION ${include_root}/${L_HEADER_DIR} COMPONENT development)
  install(EXPORT ${L_PACKAGE}Targets NAMESPACE ${L_PACKAGE}::
    DESTINATION ${package_dir} COMPONENT development)

  set(PACKAGE_NAME ${L_PACKAGE})
  set(PACKAGE_DEPENDENCIES "")
  foreach(dependency IN LISTS L_DEPENDENCIES)
    string(APPEND PACKAGE_DEPENDENCIES "find_dependency(${dependency})\n")
  endforeach()
  configure_package_config_file(${VISTREL_CMAKE_DIR}/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${L_PACKAGE}Config.cmake
    INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${L_PACKAGE}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES
      ${CMAKE_CURRENT_BINARY_DIR}/${L_PACKAGE}Config.cmake
      ${CMAKE_CURRENT_BINARY_DIR}/${L_PACKAGE}ConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT development)

  # The .pc file finds the prefix from its own place, so that the tree can be
  # installed under any prefix (cmake --install --prefix) or moved.
  file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR
    /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
  set(PC_NAME ${L_PKGCONFIG})
  set(PC_DESCRIPTION "${L_DESCRIPTION}")
  list(JOIN L_PC_REQUIRES " " PC_REQUIRES)
  get_target_property(PC_LIBRARY ${target} OUTPUT_NAME)
  if(NOT PC_LIBRARY)
    set(PC_LIBRARY ${target})
  endif()
  set(PC_INCLUDEDIR "\${prefix}/${include_root}")
  configure_file(${VISTREL_CMAKE_DIR}/package.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${L_PKGCONFIG}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${L_PKGCONFIG}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

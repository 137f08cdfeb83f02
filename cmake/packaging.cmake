# packaging.cmake - Debian packages of an installed build (CPack's DEB generator), one per
# install component:
#   runtime  libkorvane0      the shared library libkorvane.so.0 (the C interface)
#   dev      libkorvane-dev   headers, libkorvane++.a, the libkorvane.so link, the CMake package,
#                             the pkg-config files, korvane(3)
#   tool     korvane          the korvane tool with its embedded service, korvane(1), and the
#                             notes korvane(1) refers to
# Each package carries its copyright file and changelog.Debian.gz; man pages go in gzipped.
# These extra files are install rules outside the default set (EXCLUDE_FROM_ALL), so that a
# plain `cmake --install` is unchanged. Made by `cpack --config BUILD/CPackConfig.cmake`
# into BUILD/packages/; the architecture is the build's target (a cross build packs for its
# board). See docs/library.md, "Debian packages".

set(KORVANE_DEB_RELEASE 1)
set(KORVANE_DEB_VERSION ${PROJECT_VERSION}-${KORVANE_DEB_RELEASE})
set(KORVANE_DEB_MAINTAINER "korvane developers <korvane@example.org>")
# The changelog's date: the release's, kept here with its version.
set(KORVANE_DEB_DATE "Sun, 03 Jan 2027 12:00:00 +0000")

# Debian's name of the target architecture.
set(_korvane_deb_arch_x86_64-linux-gnu amd64)
set(_korvane_deb_arch_aarch64-linux-gnu arm64)
set(_korvane_deb_arch_arm-linux-gnueabihf armhf)
set(_korvane_deb_arch_i386-linux-gnu i386)
if(DEFINED _korvane_deb_arch_${CMAKE_LIBRARY_ARCHITECTURE})
  set(KORVANE_DEB_ARCH ${_korvane_deb_arch_${CMAKE_LIBRARY_ARCHITECTURE}})
else()
  find_program(KORVANE_DPKG dpkg)
  if(KORVANE_DPKG)
    execute_process(COMMAND ${KORVANE_DPKG} --print-architecture OUTPUT_VARIABLE KORVANE_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

set(KORVANE_DEB_PACKAGES runtime libkorvane${PROJECT_VERSION_MAJOR} dev libkorvane-dev)
if(KORVANE_BUILD_TOOLS)
  list(APPEND KORVANE_DEB_PACKAGES tool korvane)
endif()

# The per-package files: /usr/share/doc/PACKAGE/{copyright,changelog.Debian.gz}.
find_program(KORVANE_GZIP gzip REQUIRED)
set(_korvane_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_korvane_deb_dir}/changelog.Debian @ONLY)
execute_process(COMMAND ${KORVANE_GZIP} -9nf ${_korvane_deb_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
set(_korvane_components "")
set(_korvane_list ${KORVANE_DEB_PACKAGES})
while(_korvane_list)
  list(POP_FRONT _korvane_list _component _package)
  list(APPEND _korvane_components ${_component})
  string(TOUPPER ${_component} _upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_korvane_deb_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
    COMPONENT ${_component} EXCLUDE_FROM_ALL)
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_package})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "korvane developers")
set(CPACK_PACKAGE_CONTACT "${KORVANE_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_korvane_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KORVANE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVANE_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE korvane)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvane.example.org/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends of the library and the tool from what their programs link (dpkg-shlibdeps; for a
# cross build, run cpack with DEB_HOST_ARCH set to the board's architecture).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the runtime package has a shared library
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# The static library's own dependencies, as its CMake package and korvane++.pc ask for them
# (http-parser is inside it); the shared library's link and korvane.pc need libkorvane0.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libkorvane${PROJECT_VERSION_MAJOR} (= ${KORVANE_DEB_VERSION}), libcurl4-openssl-dev | libcurl-dev, libpugixml-dev, libsqlite3-dev, libssl-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "roadside data agent library (C interface)
korvane sends the records of a traffic-enforcement device (vehicle passes with
their pictures, alarms, flux counts, device status) to the central SOAP web
service, one call per record, and returns the service's reply.
.
This package holds the shared library libkorvane.so.${PROJECT_VERSION_MAJOR}, the C interface.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "roadside data agent library (development files)
korvane sends the records of a traffic-enforcement device to the central SOAP
web service, one call per record, and returns the service's reply.
.
This package holds the headers (C interface korvane.h, C++ API agent.hpp),
the static library libkorvane++.a of the C++ API, the CMake package
(korvane::shared, korvane::korvane), the pkg-config files korvane and
korvane++, and the manual korvane(3).")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "roadside data agent: command-line tool and test service
korvane sends the records of a traffic-enforcement device to the central SOAP
web service. The korvane tool makes any of its calls from the command line,
encodes and decodes device keys, runs the durable outbox, and serves an
embedded stand-in of the service with an inspector page (korvane serve).")

include(CPack)

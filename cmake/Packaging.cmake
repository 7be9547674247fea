# The Debian package (cpack -G DEB, or the "package" target): what
# `cmake --install` puts under the prefix, with dependencies computed by
# dpkg-shlibdeps from the libraries the programs link. Build it from a tree
# configured with the prefix /usr (preset "package", scripts/package.sh), so
# that the files naming installed programs name /usr/bin.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrella)
set(CPACK_PACKAGE_VENDOR "Ostrella developers")
set(CPACK_PACKAGE_CONTACT "Ostrella developers <dev@ostrella.net>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop anti-spam suite with a POP3 filtering proxy")
set(CPACK_PACKAGE_DESCRIPTION
"Ostrella judges incoming mail by your safe and blocked lists and by a
community reporting service that knows where spam comes from. A local POP3
filtering proxy tags spam in the subject line; the control panel keeps the
lists and settings and redirects your POP3 accounts to the proxy; a pop-up
announces new spam.
.
The package also holds the reference reporting service, command-line tools
for the settings and the engine, and a stand-in mail program.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.ostrella.net/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The session bus starts the engine server; the control panel starts the
# browser for the service's pages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session | dbus-x11, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The log-in entry in /etc is the administrator's to change: a conffile.
configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)

# Everything the package holds, without the tests and benchmarks:
# scripts/package.sh builds this target, then runs cpack.
get_property(installed GLOBAL PROPERTY OSTRELLA_INSTALLED_TARGETS)
add_custom_target(ostrella_products)
add_dependencies(ostrella_products ${installed} ostrella_packaging_files)

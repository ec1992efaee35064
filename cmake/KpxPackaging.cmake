# Two Debian packages from the install components (scripts/package.sh runs cpack):
#   kpx-suite  the window, kpx-fwupd, kpx-smtest and the simulator, with their data
#   kpx-tango  the Tango device server and its systemd template unit
# Library dependencies are computed from the binaries (dpkg-shlibdeps). Configure with
# CMAKE_INSTALL_PREFIX=/usr so that the settings file lands in /etc.

# `cmake --install` and cpack install what is built; scripts/package.sh builds the programs
# only, not the tests and benchmarks of `all`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kpx-suite)
set(CPACK_PACKAGE_VENDOR Juvitek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KPX suite maintainers <kpx-suite@juvitek.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL suite tango)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://juvitek.example/support/software/")

set(CPACK_DEBIAN_SUITE_PACKAGE_NAME kpx-suite)
set(CPACK_DEBIAN_SUITE_PACKAGE_SECTION science)
set(CPACK_COMPONENT_SUITE_DESCRIPTION
    "control suite for the KPX injection locking laser driver
The window controls one injection locking laser driver over a USB serial
port or TCP: it polls its state, shows the photodiode scan and switches,
sets and locks the laser. The package also holds kpx-fwupd (firmware
updates from the command line), kpx-smtest (re-judges saved analyser scans)
and kpx-sim, a simulated driver to try the programs without hardware.")

set(CPACK_DEBIAN_TANGO_PACKAGE_NAME kpx-tango)
set(CPACK_DEBIAN_TANGO_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TANGO_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_TANGO_DESCRIPTION
    "Tango device server for the KPX injection locking laser driver
kpx-tango serves one KPX injection locking laser driver as a device of the
class KPXDriver in a Tango control system. A systemd template unit,
kpx-tango@INSTANCE.service, runs one server instance per driver under a
dedicated system user, with its settings in /etc/default/kpx-tango.")
set(CPACK_DEBIAN_TANGO_PACKAGE_CONTROL_EXTRA
    ${KPX_PACKAGING_DIR}/tango/conffiles ${KPX_PACKAGING_DIR}/tango/postinst
    ${KPX_PACKAGING_DIR}/tango/postrm)
set(CPACK_DEBIAN_TANGO_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

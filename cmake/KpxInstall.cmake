# Install rules: the programs in bin/, their data in share/kpx-suite/ (found from bin/../share),
# the desktop entry, metainfo, icons, man pages and documents, and the Tango server's service.
# Two components, one package each (cmake/KpxPackaging.cmake): "suite" (the window, the tools
# and the simulator) and "tango" (the Tango device server).
set(KPX_APP_ID com.juvitek.kpx_app)
set(KPX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS kpx_app kpx-fwupd kpx-smtest kpx-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT suite)
install(TARGETS kpx-tango RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tango)

install(FILES resources/juvitek_ico.png resources/logo.png resources/roller.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${KPX_DATA_NAME} COMPONENT suite)
install(FILES ${KPX_PACKAGING_DIR}/${KPX_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT suite)
# The metainfo and the changelog carry the version and its day.
execute_process(COMMAND date -R -u -d "${KPX_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE KPX_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(kpx_gz_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${KPX_PACKAGING_DIR}/${KPX_APP_ID}.metainfo.xml.in
               ${kpx_gz_dir}/${KPX_APP_ID}.metainfo.xml @ONLY)
configure_file(${KPX_PACKAGING_DIR}/changelog.in ${kpx_gz_dir}/changelog @ONLY)
install(FILES ${kpx_gz_dir}/${KPX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT suite)
foreach(size 48 128 256)
  set(png resources/juvitek_ico_${size}.png)
  if(size EQUAL 256)
    set(png resources/juvitek_ico.png)
  endif()
  install(FILES ${png} RENAME ${KPX_APP_ID}.png COMPONENT suite
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${KPX_PACKAGING_DIR}/icons/kpx_app.svg RENAME ${KPX_APP_ID}.svg COMPONENT suite
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Man pages and changelogs are installed compressed, as Debian wants them.
set(kpx_compressed)
function(kpx_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND gzip -9 -n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(kpx_compressed ${kpx_compressed} ${output} PARENT_SCOPE)
endfunction()
foreach(program kpx_app kpx-fwupd kpx-smtest kpx-sim kpx-tango)
  configure_file(${KPX_PACKAGING_DIR}/man/${program}.1.in ${kpx_gz_dir}/${program}.1 @ONLY)
  kpx_gzip(${kpx_gz_dir}/${program}.1 ${kpx_gz_dir}/${program}.1.gz)
  set(component suite)
  if(program STREQUAL "kpx-tango")
    set(component tango)
  endif()
  install(FILES ${kpx_gz_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
endforeach()
kpx_gzip(${kpx_gz_dir}/changelog ${kpx_gz_dir}/changelog.Debian.gz)
add_custom_target(kpx_packaging_files ALL DEPENDS ${kpx_compressed})

foreach(package kpx-suite kpx-tango)
  set(component suite)
  if(package STREQUAL "kpx-tango")
    set(component tango)
  endif()
  install(FILES README.md ${KPX_PACKAGING_DIR}/copyright ${kpx_gz_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The Tango server as a service: the template unit, its settings and its system user.
install(FILES ${KPX_PACKAGING_DIR}/tango/kpx-tango@.service
        DESTINATION lib/systemd/system COMPONENT tango)
install(FILES ${KPX_PACKAGING_DIR}/tango/kpx-tango.sysusers RENAME kpx-tango.conf
        DESTINATION lib/sysusers.d COMPONENT tango)
install(FILES ${KPX_PACKAGING_DIR}/tango/kpx-tango.default RENAME kpx-tango
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default COMPONENT tango)

# What the packages hold: `cmake --build --preset package` builds only this.
add_custom_target(kpx_programs
                  DEPENDS kpx_app kpx-fwupd kpx-smtest kpx-sim kpx-tango kpx_packaging_files)

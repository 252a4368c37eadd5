# Install rules and the Debian package. The program finds everything below
# share/tarn-speaker-detection relative to its own folder (src/common/data_files.h).
include(GNUInstallDirs)

set(TARN_PACKAGE_NAME tarn-speaker-detection)
set(TARN_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/${TARN_PACKAGE_NAME})
option(TARN_SHIP_LANDMARKS "Ship dlib's landmark model (100 MB) instead of depending on libdlib-data" OFF)
set(TARN_LANDMARKS_FILE "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"
    CACHE FILEPATH "The landmark model shipped when TARN_SHIP_LANDMARKS is on")

install(TARGETS tarn-speaker-detection tarn-stage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${TARN_DATA_DESTINATION}/resources)
install(FILES ${TARN_MODELS_DIR}/model/face_recognition_model.bin
              ${TARN_MODELS_DIR}/model/face_recognition_model-weights_manifest.json
        DESTINATION ${TARN_DATA_DESTINATION}/models)
if(TARN_SHIP_LANDMARKS)
  install(FILES ${TARN_LANDMARKS_FILE} DESTINATION ${TARN_DATA_DESTINATION}/models)
endif()

if(UNIX AND NOT APPLE)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${TARN_PACKAGE_NAME}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/events.tarn.speaker_detection.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # A short manual page, as Debian asks of every program.
  set(manpages_gz)
  foreach(program ${TARN_PACKAGE_NAME} tarn-stage)
    set(manpage_gz ${PROJECT_BINARY_DIR}/packaging/${program}.1.gz)
    add_custom_command(OUTPUT ${manpage_gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
      COMMAND sh -c "gzip -9n < '${CMAKE_CURRENT_LIST_DIR}/${program}.1' > '${manpage_gz}'"
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${program}.1 VERBATIM)
    list(APPEND manpages_gz ${manpage_gz})
  endforeach()
  add_custom_target(tarn_manpage ALL DEPENDS ${manpages_gz})
  install(FILES ${manpages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # The stage runner as a service: one instance per /etc/tarn/stages/NAME.json.
  # The unit names /usr/bin/tarn-stage, the package's path.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarn-stage@.service DESTINATION lib/systemd/system)

  # The menu icon: PNG sizes rendered from the SVG, and the SVG itself.
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  set(icon_svg ${PROJECT_SOURCE_DIR}/resources/tarn_icon.svg)
  set(icon_pngs)
  foreach(size 16 24 32 48 64 128 256 512)
    set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/${TARN_PACKAGE_NAME}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
      DEPENDS ${icon_svg} VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(tarn_icons ALL DEPENDS ${icon_pngs})
  install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${TARN_PACKAGE_NAME}.svg)

  # Debian wants a copyright file and a compressed changelog in the package's
  # documentation folder; gzip -n keeps the package reproducible.
  set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9n < '${CMAKE_CURRENT_LIST_DIR}/changelog' > '${changelog_gz}'"
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
  add_custom_target(tarn_changelog ALL DEPENDS ${changelog_gz})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TARN_PACKAGE_NAME})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarn")
set(CPACK_PACKAGE_CONTACT "tarn Support <${TARN_SUPPORT_MAIL_ADDRESS}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recognises the speaker on a live event's stage")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION "An operator tool for live events. It watches a stage camera, recognises the
person on stage among the speakers of the current programme item and sets
that speaker as the stage's active speaker on the event platform's data
service, so that displays follow the stage by themselves. The interface is
German.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs Qt's platform plugins, which libqt6gui6 only recommends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
if(NOT TARN_SHIP_LANDMARKS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libdlib-data")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-manrope")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

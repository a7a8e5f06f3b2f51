# The Windows package, built with every Windows build into package/:
# dravel.exe stripped, its debug information beside it in dravel.exe.debug
# (found by debuggers through the debug link), and dravel.msi made from
# packaging/windows/dravel.wxs with msitools' wixl. wixl leaves two things
# out that the installer needs, set afterwards with msibuild: the
# configuration's components are permanent and never overwritten (kept on
# upgrade and uninstall, like a Debian conffile), and the recovery setting
# is a binary registry value.
find_program(DRAVEL_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
find_program(DRAVEL_WIXL NAMES wixl)
find_program(DRAVEL_MSIBUILD NAMES msibuild)
set(DRAVEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

add_custom_command(
  OUTPUT ${DRAVEL_PACKAGE_DIR}/dravel.exe ${DRAVEL_PACKAGE_DIR}/dravel.exe.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DRAVEL_PACKAGE_DIR}
  COMMAND ${DRAVEL_OBJCOPY} --only-keep-debug $<TARGET_FILE:dravel> dravel.exe.debug
  COMMAND ${DRAVEL_OBJCOPY} --strip-all --add-gnu-debuglink=dravel.exe.debug
          $<TARGET_FILE:dravel> dravel.exe
  DEPENDS dravel
  WORKING_DIRECTORY ${DRAVEL_PACKAGE_DIR}
  COMMENT "Stripping dravel.exe, its debug information into dravel.exe.debug")
set(DRAVEL_PACKAGE_FILES ${DRAVEL_PACKAGE_DIR}/dravel.exe)

if(DRAVEL_WIXL AND DRAVEL_MSIBUILD)
  set(wxs ${CMAKE_SOURCE_DIR}/packaging/windows/dravel.wxs)
  set(config ${CMAKE_SOURCE_DIR}/packaging/windows/fm.yaml)
  set(template ${CMAKE_SOURCE_DIR}/examples/stat.tmpl)
  # The recovery: reset after a day, restart after 5 s twice, then none.
  set(failure_actions "#x80510100000000000000000003000000140000000100000088130000"
                      "01000000881300000000000000000000")
  string(JOIN "" failure_actions ${failure_actions})
  # wixl takes file names relative to where it runs: the package directory.
  add_custom_command(
    OUTPUT ${DRAVEL_PACKAGE_DIR}/dravel.msi
    COMMAND ${CMAKE_COMMAND} -E copy ${config} ${DRAVEL_PACKAGE_DIR}/fm.yaml
    COMMAND ${CMAKE_COMMAND} -E copy ${template} ${DRAVEL_PACKAGE_DIR}/stat.tmpl
    COMMAND ${DRAVEL_WIXL} -a x64 -D Version=${PROJECT_VERSION} -D DravelExe=dravel.exe
            -D ConfigFile=fm.yaml -D TemplateFile=stat.tmpl -o dravel.msi ${wxs}
    COMMAND ${DRAVEL_MSIBUILD} dravel.msi -q
            "UPDATE Component SET Attributes = 400 WHERE Directory_ = 'DATADIR'"
    COMMAND ${DRAVEL_MSIBUILD} dravel.msi -q
            "UPDATE Registry SET Value = '${failure_actions}' WHERE Name = 'FailureActions'"
    DEPENDS ${DRAVEL_PACKAGE_DIR}/dravel.exe ${wxs} ${config} ${template}
    WORKING_DIRECTORY ${DRAVEL_PACKAGE_DIR}
    COMMENT "Building dravel.msi"
    VERBATIM)
  list(APPEND DRAVEL_PACKAGE_FILES ${DRAVEL_PACKAGE_DIR}/dravel.msi)
else()
  message(WARNING "wixl or msibuild not found: no dravel.msi (Debian packages wixl, msitools)")
endif()
add_custom_target(dravel_windows_package ALL DEPENDS ${DRAVEL_PACKAGE_FILES})

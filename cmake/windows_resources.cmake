# The Windows programs' resources: the event log's message table, compiled
# from packaging/windows/dravel_messages.mc with mingw-w64's windmc into a
# header (the message numbers the platform code reports with) and a resource
# script that windres links into dravel.exe, which the event-log source
# names as its message file.
enable_language(RC)
find_program(DRAVEL_WINDMC NAMES x86_64-w64-mingw32-windmc REQUIRED)
set(DRAVEL_MESSAGES_DIR ${CMAKE_BINARY_DIR}/generated/messages)
set(DRAVEL_MESSAGES_MC ${CMAKE_SOURCE_DIR}/packaging/windows/dravel_messages.mc)
add_custom_command(
  OUTPUT ${DRAVEL_MESSAGES_DIR}/dravel_messages.h ${DRAVEL_MESSAGES_DIR}/dravel_messages.rc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DRAVEL_MESSAGES_DIR}
  COMMAND ${DRAVEL_WINDMC} -h ${DRAVEL_MESSAGES_DIR} -r ${DRAVEL_MESSAGES_DIR} ${DRAVEL_MESSAGES_MC}
  DEPENDS ${DRAVEL_MESSAGES_MC}
  COMMENT "Compiling the event log's messages")
add_custom_target(dravel_messages DEPENDS ${DRAVEL_MESSAGES_DIR}/dravel_messages.h)
add_dependencies(dravel_platform dravel_messages)
target_include_directories(dravel_platform PRIVATE ${DRAVEL_MESSAGES_DIR})

function(dravel_windows_resources target)
  target_sources(${target} PRIVATE ${DRAVEL_MESSAGES_DIR}/dravel_messages.rc)
  target_include_directories(${target} PRIVATE ${DRAVEL_MESSAGES_DIR})
endfunction()
dravel_windows_resources(dravel)

# Writes the build's identity (project version, git commit, build date) into
# OUTPUT. Run at every build; configure_file leaves the file alone when
# nothing changed, so only a new commit or a new day recompiles it.
# Inputs: SOURCE_DIR, OUTPUT, VERSION.
set(DRAVEL_VERSION "${VERSION}")
set(DRAVEL_COMMIT "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head)
    set(DRAVEL_COMMIT "${head}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" diff --quiet HEAD --
                    RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
    if(dirty EQUAL 1)
      string(APPEND DRAVEL_COMMIT "-modified")
    endif()
  endif()
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set: reproducible builds.
string(TIMESTAMP DRAVEL_DATE "%Y-%m-%d" UTC)
configure_file("${SOURCE_DIR}/src/cli/build_info.cc.in" "${OUTPUT}" @ONLY)

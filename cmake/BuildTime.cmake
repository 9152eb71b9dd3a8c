# BuildTime.cmake: HORAL_BUILD_TIME, the time this horal was built, which
# NTS's date check takes as the floor of a server's time; 0 without NTS.
if(HORAL_NTS)
  # The time this horal was built: an authenticated server time before it is
  # refused. The reproducible SOURCE_DATE_EPOCH; else the last commit of this
  # tree's own repository (not of a work tree it was unpacked in); else the
  # commit time that git archive writes into contrib/commit-time. Never 0, and
  # never later than the build.
  set(HORAL_BUILD_TIME "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(HORAL_BUILD_TIME "$ENV{SOURCE_DATE_EPOCH}")
    set(build_time_from "SOURCE_DATE_EPOCH")
  else()
    set(git_alone ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE git -C ${PROJECT_SOURCE_DIR})
    execute_process(COMMAND ${git_alone} rev-parse --show-toplevel
                    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE git_failed)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_real)
    if(NOT git_failed AND git_top)
      file(REAL_PATH "${git_top}" git_top)
    endif()
    if(NOT git_failed AND git_top STREQUAL source_real)
      execute_process(COMMAND ${git_alone} log -1 --format=%ct
                      OUTPUT_VARIABLE HORAL_BUILD_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(build_time_from "the last commit")
    else()
      file(STRINGS ${PROJECT_SOURCE_DIR}/contrib/commit-time HORAL_BUILD_TIME LIMIT_COUNT 1)
      set(build_time_from "the archive's commit time (contrib/commit-time)")
    endif()
  endif()
  if(NOT HORAL_BUILD_TIME MATCHES "^[0-9]+$" OR HORAL_BUILD_TIME EQUAL 0)
    message(FATAL_ERROR "No build time for the NTS date check: set SOURCE_DATE_EPOCH, build "
            "from a git checkout, or from a git archive (which fills contrib/commit-time); "
            "${build_time_from} gave '${HORAL_BUILD_TIME}'")
  endif()
  # string(TIMESTAMP) itself answers with SOURCE_DATE_EPOCH when it is set.
  set(date_epoch "$ENV{SOURCE_DATE_EPOCH}")
  unset(ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP build_now "%s" UTC)
  if(DEFINED build_time_from AND build_time_from STREQUAL "SOURCE_DATE_EPOCH")
    set(ENV{SOURCE_DATE_EPOCH} "${date_epoch}")
  endif()
  if(HORAL_BUILD_TIME GREATER build_now)
    set(HORAL_BUILD_TIME ${build_now})
    string(APPEND build_time_from ", later than now: now")
  endif()
  message(STATUS "Build time (the floor of an NTS server's time): ${HORAL_BUILD_TIME}, from ${build_time_from}")
else()
  set(HORAL_BUILD_TIME 0)
endif()

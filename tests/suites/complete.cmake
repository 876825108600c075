# Fails when something of the repository that should be tested is left out:
#
# - a GoogleTest suite, tests/suites/*_test.cpp, that is not in SUITES (the
#   list tests/CMakeLists.txt builds and registers);
# - a script in tests/steps (an executable or #! file; a table a step reads
#   is neither) that tests/run-all never runs: a step script is run when a
#   step of run-all's table (tests/run-all --list) names it, when run-all's
#   own code calls it (as tests/steps/NAME), or when tests/CMakeLists.txt
#   runs it as a test (as ${CMAKE_CURRENT_SOURCE_DIR}/steps/NAME), which a
#   suite step then runs; and a tests/steps/NAME that run-all names must
#   exist and be executable;
# - a shell script (a file whose first line is #! and a sh, bash or dash,
#   or, for a file that is sourced, "# shellcheck shell=" one of them) that
#   is not in SHELL_SCRIPTS (the shellcheck test's list, relative to
#   the source directory).
#
#   cmake -DSOURCE_DIR=DIR "-DSUITES=a_test;b_test" "-DSHELL_SCRIPTS=x;y" -P complete.cmake
#
# The repository's files are those git knows or would add (tracked, or
# untracked and not ignored); outside a git checkout, every file but build/.
cmake_minimum_required(VERSION 3.25) # if(IN_LIST), continue()
set(problems "")

# The GoogleTest suites.
file(GLOB suite_sources RELATIVE ${SOURCE_DIR}/tests/suites ${SOURCE_DIR}/tests/suites/*_test.cpp)
foreach(source IN LISTS suite_sources)
  string(REGEX REPLACE "\\.cpp$" "" suite ${source})
  if(NOT suite IN_LIST SUITES)
    list(APPEND problems "tests/suites/${source} is not built: add ${suite} to the suites of tests/CMakeLists.txt")
  endif()
endforeach()

# Lines that are not comments, of a shell script or a CMake file.
function(code_lines path out)
  file(STRINGS ${path} lines)
  list(FILTER lines EXCLUDE REGEX "^[ \t]*#")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The step scripts.  run-all --list prints its steps, NAME<tab>COMMAND.
code_lines(${SOURCE_DIR}/tests/run-all run_all_code)
code_lines(${SOURCE_DIR}/tests/CMakeLists.txt tests_cmake)
execute_process(COMMAND ${SOURCE_DIR}/tests/run-all --list OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
string(REGEX MATCHALL "[^\n]+" listed "${listed}")
set(table "")
foreach(line IN LISTS listed)
  if(line MATCHES "^[^\t]+\t([^ \t]+)")
    list(APPEND table ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT rc EQUAL 0 OR NOT table)
  list(APPEND problems "tests/run-all --list: no steps (exit status ${rc})")
endif()
file(GLOB step_files RELATIVE ${SOURCE_DIR}/tests/steps ${SOURCE_DIR}/tests/steps/*)
set(step_scripts "")
foreach(step IN LISTS step_files)
  file(READ ${SOURCE_DIR}/tests/steps/${step} head LIMIT 2)
  execute_process(COMMAND test -x ${SOURCE_DIR}/tests/steps/${step} RESULT_VARIABLE not_executable)
  if(head STREQUAL "#!" OR NOT not_executable)
    list(APPEND step_scripts ${step})
  endif()
endforeach()
foreach(step IN LISTS step_scripts)
  set(run_by "")
  if("tests/steps/${step}" IN_LIST table)
    set(run_by "run-all's step table")
  endif()
  foreach(line IN LISTS run_all_code)
    if(line MATCHES "tests/steps/${step}([^A-Za-z0-9_.-]|$)")
      set(run_by "run-all")
    endif()
  endforeach()
  foreach(line IN LISTS tests_cmake)
    if(line MATCHES "\\\${CMAKE_CURRENT_SOURCE_DIR}/steps/${step}([^A-Za-z0-9_.-]|$)")
      set(run_by "a test of tests/CMakeLists.txt")
    endif()
  endforeach()
  if(NOT run_by)
    list(APPEND problems "tests/steps/${step} never runs: name it in run-all's step table, or call it from run-all or a test of tests/CMakeLists.txt")
  endif()
endforeach()
foreach(line IN LISTS table run_all_code)
  string(REGEX MATCHALL "tests/steps/[A-Za-z0-9_.-]+" named "${line}")
  foreach(path IN LISTS named)
    if(NOT EXISTS ${SOURCE_DIR}/${path} OR IS_DIRECTORY ${SOURCE_DIR}/${path})
      list(APPEND problems "tests/run-all runs ${path}, which does not exist")
    else()
      execute_process(COMMAND test -x ${SOURCE_DIR}/${path} RESULT_VARIABLE not_executable)
      if(not_executable)
        list(APPEND problems "tests/run-all runs ${path}, which is not executable")
      endif()
    endif()
  endforeach()
endforeach()

# The shell scripts.
set(files "")
if(EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND git -C ${SOURCE_DIR} ls-files -co --exclude-standard
                  OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    string(REGEX REPLACE "\n$" "" listed "${listed}")
    string(REPLACE "\n" ";" files "${listed}")
  endif()
endif()
if(NOT files)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  list(FILTER files EXCLUDE REGEX "^(build|\\.git)/")
endif()
set(scripts 0)
foreach(path IN LISTS files)
  if(IS_DIRECTORY ${SOURCE_DIR}/${path} OR NOT EXISTS ${SOURCE_DIR}/${path})
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${path} head LIMIT 64)
  # A script run as a program (#!), or one that is sourced and says its
  # shell to shellcheck on its first line.
  if(head MATCHES "^#![ \t]*(/usr)?/bin/(env[ \t]+)?(ba|da)?sh([ \t\r\n]|$)"
     OR head MATCHES "^# shellcheck shell=(ba|da)?sh([ \t\r\n]|$)")
    math(EXPR scripts "${scripts} + 1")
    if(NOT path IN_LIST SHELL_SCRIPTS)
      list(APPEND problems "${path} is a shell script that shellcheck does not check: add it to the shell scripts of tests/CMakeLists.txt")
    endif()
  endif()
endforeach()

list(LENGTH suite_sources n_suites)
list(LENGTH step_scripts n_steps)
if(problems)
  list(REMOVE_DUPLICATES problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "left out:\n  ${text}")
endif()
message(STATUS "${n_suites} suites built, ${n_steps} step scripts run, ${scripts} shell scripts checked")

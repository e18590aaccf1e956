# Compiles a file that includes one header, with nothing but a library's include root, and
# expects it to compile exactly when the library may use that header. Then reads the build's
# compile commands: every source of agent/ that goes into the agent must be compiled through its
# layer's root and never see the whole source tree, which would let any include through.
set(cases
  # library            header                      may include
  "kestralon_base      agent/base/paths.h          yes"
  "kestralon_base      agent/platform/commands.h   no"
  "kestralon_platform  agent/platform/commands.h   yes"
  "kestralon_platform  agent/api/instance.h        no"
  "kestralon_api       agent/api/instance.h        yes"
  "kestralon_api       agent/main/entry.h          no"
  "kestralon_api       agent/main/state.h          no"
  "kestralon_state     agent/main/signin.h         yes"
  "kestralon_state     agent/tray/status.h         no"
  "kestralon_state     agent/main/entry.h          no"
  "kestralon_darwin    agent/darwin/replace.h      yes"
  "kestralon_darwin    agent/update/periods.h      no"
  "kestralon_darwin    agent/main/state.h          no"
  "kestralon_update    agent/update/updater.h      yes"
  "kestralon_update    agent/server/server.h       no"
  "kestralon_server    agent/server/form.h         yes"
  "kestralon_server    agent/main/state.h          yes"
  "kestralon_server    agent/main/signin.h         no"
  "kestralon_server    agent/tray/status.h         no"
  "kestralon_tray      agent/tray/menu.h           yes"
  "kestralon_tray      agent/main/entry.h          no"
  "kestralon_tray      agent/update/periods.h      no"
  "kestralon_agent     agent/main/entry.h          yes")

file(MAKE_DIRECTORY ${WORK})
set(probe ${WORK}/probe.cpp)
foreach(case ${cases})
  string(REGEX REPLACE " +" ";" fields "${case}")
  list(GET fields 0 library)
  list(GET fields 1 header)
  list(GET fields 2 allowed)
  set(root ${BUILD}/layers/${library})
  if(NOT IS_DIRECTORY ${root})
    message(SEND_ERROR "${library} has no include root at ${root}")
    continue()
  endif()
  file(WRITE ${probe} "#include \"${header}\"\nint main() { return 0; }\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${root} ${probe}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(allowed STREQUAL "yes" AND NOT status EQUAL 0)
    message(SEND_ERROR "${library} cannot include ${header}, which it may:\n${errors}")
  elseif(allowed STREQUAL "no" AND status EQUAL 0)
    message(SEND_ERROR "${library} includes ${header}, which lies above it")
  elseif(allowed STREQUAL "no" AND NOT errors MATCHES "No such file")
    message(SEND_ERROR "${library} with ${header} failed for another reason:\n${errors}")
  endif()
endforeach()

file(READ ${BUILD}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked 0)
foreach(index RANGE ${last})
  string(JSON file GET "${commands}" ${index} file)
  # Each executable compiles its own version and periods beside its entry point, at the top.
  if(NOT file MATCHES "^${SOURCE}/agent/" OR
     file MATCHES "/(main|version|periods|beacon_period)\\.cpp$")
    continue()
  endif()
  string(JSON command GET "${commands}" ${index} command)
  # A test may compile a unit of the agent into itself; tests see everything.
  if(command MATCHES " -o tests/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  if(NOT command MATCHES "-I${BUILD}/layers/")
    message(SEND_ERROR "${file} is compiled without a layer's include root")
  endif()
  if(command MATCHES "-I${SOURCE}( |$)")
    message(SEND_ERROR "${file} is compiled seeing the whole source tree")
  endif()
endforeach()
if(checked LESS 50)
  message(SEND_ERROR "only ${checked} sources of agent/ in the compile commands")
endif()

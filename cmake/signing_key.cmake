# Checks that the signing key KEY exists; when MAKE is set, a missing key is made with TOOL and
# its public half written beside it as NAME.pub. When OUTPUT is set, writes there a C++ source
# that builds the key's public half into the executable as the requirement updates must meet.
if(NOT EXISTS "${KEY}")
  if(NOT MAKE)
    message(FATAL_ERROR "the signing key ${KEY} does not exist")
  endif()
  get_filename_component(dir "${KEY}" DIRECTORY)
  get_filename_component(stem "${KEY}" NAME_WLE)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${TOOL}" keygen "${KEY}" OUTPUT_FILE "${dir}/${stem}.pub"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not make the signing key ${KEY}")
  endif()
endif()
if(NOT OUTPUT)
  return()
endif()
execute_process(COMMAND "${TOOL}" public-key "${KEY}" OUTPUT_VARIABLE hex
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT hex MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "could not read the public key of ${KEY}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(LENGTH "${hex}" digits)
math(EXPR count "${digits} / 2")
set(text "// Generated at build time from the public half of the signing key.
#include \"agent/platform/codesign.h\"

namespace kestralon::platform {

Requirement builtInRequirement() {
  return {\"app.kestralon.agent\", std::string(\"${bytes}\", ${count})};
}

}  // namespace kestralon::platform
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()

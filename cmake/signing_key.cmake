# Checks that the signing key KEY exists; when MAKE is set, a missing key is made with TOOL and
# its public half written beside it as NAME.pub.
if(EXISTS "${KEY}")
  return()
endif()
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

# Layers the compiler keeps apart. Each library of the agent sees the agent's headers only through
# an include root of its own in the build folder, which holds links to the folders (or single
# headers) of agent/ it may use and to nothing else: an include of a higher layer's header is not
# found, and the build fails there.
#
# kestralon_layer(TARGET SEES entry...) gives TARGET the root that links each entry, a folder or a
# header named relative to agent/. The agent's sources never reach a header beside them by the
# plain path either: they write "agent/<folder>/<file>.h", which only the root resolves.
function(kestralon_layer target)
  cmake_parse_arguments(ARG "" "" "SEES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  foreach(entry ${ARG_SEES})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/agent/${entry})
      message(FATAL_ERROR "${target} sees agent/${entry}, which does not exist")
    endif()
    get_filename_component(parent ${root}/agent/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/agent/${entry} ${root}/agent/${entry} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${root})
  set_property(TARGET ${target} PROPERTY KESTRALON_LAYER_ROOT ${root})
endfunction()

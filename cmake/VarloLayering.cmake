# The layering of the libraries, written down at configure time and checked
# by CTest (check_layering.cmake), so that an arrow against the order fails a
# test instead of growing quietly.
#
# Lowest first:
#   platform <- protocol <- link <- panel <- upgrade <- app <- cli, ui/qt, ui/win32
# with config beside the device layers (platform only, used from app up),
# release files beside them (protocol and platform, used by the emulator and
# from app up) and the emulator on release, protocol and platform only (used
# from app up and by tests).

# Writes one line per library and executable target below `dir`:
#   <name>|<type>|<source dir relative to the project>|<dependency;...>
function(varlo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "LIBRARY|EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT libs)
        set(libs "")
      endif()
      # Link-time generator expressions name no other target of ours.
      list(FILTER libs EXCLUDE REGEX "^\\$<")
      get_target_property(srcdir ${t} SOURCE_DIR)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${srcdir})
      string(REPLACE ";" "," libs "${libs}")
      string(APPEND ${out} "${t}|${type}|${rel}|${libs}\n")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    varlo_collect_targets(${sub} ${out})
  endforeach()
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

# Call at the end of the top-level CMakeLists.txt, once every target exists.
function(varlo_add_layering_test)
  set(lines "")
  varlo_collect_targets(${PROJECT_SOURCE_DIR} lines)
  set(file ${PROJECT_BINARY_DIR}/varlo_dependencies.txt)
  file(WRITE ${file} "${lines}")
  add_test(NAME layering
    COMMAND ${CMAKE_COMMAND} -DDEPENDENCIES=${file} -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
  set_tests_properties(layering PROPERTIES LABELS layering)
  # The check itself must catch an arrow against the order.
  add_test(NAME layering.catches_upward_arrow
    COMMAND ${CMAKE_COMMAND} -DDEPENDENCIES=${PROJECT_SOURCE_DIR}/cmake/layering_upward_arrow.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
  set_tests_properties(layering.catches_upward_arrow PROPERTIES LABELS layering
    PASS_REGULAR_EXPRESSION "varlo_panel \\(panel\\) -> varlo_upgrade \\(upgrade\\): against the layering")
endfunction()

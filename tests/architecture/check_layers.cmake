# Checks the library graph and the includes of the subsystems (cmake -P):
#   GRAPH        file of lines "library: dependency;dependency;..." (the
#                ql_* libraries each library links, written at configure time)
#   SOURCE_ROOT  the checkout whose src/ folders are searched
# Fails, naming each fault, when the graph has a cycle, when a subsystem
# library depends on the command layer or above it, or when a subsystem's
# file includes a header of the command layer, the shell or the program.

cmake_minimum_required(VERSION 3.25)

set(subsystems ql_base ql_signing ql_records ql_settings ql_platform ql_delta ql_runtime ql_layout ql_server ql_install ql_update)
set(above_subsystems ql_commands ql_shell_core ql_shell ql_launcher_app)
set(subsystem_folders base signing records settings platform delta runtime layout server install update)
set(faults "")

file(STRINGS ${GRAPH} lines)
set(libraries "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([A-Za-z0-9_]+):(.*)$")
    message(FATAL_ERROR "${GRAPH}: unreadable line \"${line}\"")
  endif()
  list(APPEND libraries ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" deps)
  set(deps_of_${CMAKE_MATCH_1} "${deps}")
endforeach()

# A subsystem library never links the command layer or anything above it.
foreach(library IN LISTS subsystems)
  foreach(dep IN LISTS deps_of_${library})
    if(dep IN_LIST above_subsystems)
      list(APPEND faults "${library} depends on ${dep}")
    endif()
  endforeach()
endforeach()

# Cycles: a depth-first walk from every library; a library met again on the
# current path closes a cycle, reported along that path.
function(walk library path)
  if(library IN_LIST path)
    list(FIND path ${library} start)
    list(SUBLIST path ${start} -1 cycle)
    list(APPEND cycle ${library})
    list(JOIN cycle " -> " text)
    set(found_cycle "${text}" PARENT_SCOPE)
    return()
  endif()
  list(APPEND path ${library})
  foreach(dep IN LISTS deps_of_${library})
    walk(${dep} "${path}")
    if(found_cycle)
      set(found_cycle "${found_cycle}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
foreach(library IN LISTS libraries)
  set(found_cycle "")
  walk(${library} "")
  if(found_cycle)
    list(APPEND faults "cycle: ${found_cycle}")
    break()
  endif()
endforeach()

# The includes: a subsystem's files see only subsystems.
foreach(folder IN LISTS subsystem_folders)
  file(GLOB_RECURSE files ${SOURCE_ROOT}/src/${folder}/*.h ${SOURCE_ROOT}/src/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(commands|shell|main)/")
    foreach(include IN LISTS includes)
      file(RELATIVE_PATH name ${SOURCE_ROOT} ${file})
      string(STRIP "${include}" include)
      list(APPEND faults "${name}: ${include}")
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layering faults:\n  ${text}")
endif()
list(LENGTH libraries count)
message(STATUS "layering: ${count} libraries, no cycle, no upward dependency or include")

# Fails when src/ holds a mutable variable at namespace scope, or a static one
# inside a function, beyond the process-wide ones listed here, or when its
# files include each other in a circle.
#   cmake -DSOURCE_DIR=<src> -P CheckStructure.cmake
#
# Process-wide by nature, as docs/architecture.md lists them: "file: name".
set(allowed_state
    "support/Trace.cpp: g_LogEnabled"
    "support/Trace.cpp: g_TraceToStderr"
    "support/Trace.cpp: g_TraceShown"
    "support/Trace.cpp: g_AtLineStart"
    "support/Trace.cpp: g_OpenUnit"
    "support/Trace.cpp: g_OpenThread"
    "support/Trace.cpp: mutex"
    "support/Trace.cpp: logMutex"
    "support/Trace.cpp: sink"
    "support/Clock.cpp: scale"
    # Per thread, not per pad: how early the thread's own sleeps must ask to wake.
    "support/Clock.cpp: lead"
    "device/HidRecorder.cpp: recorder"
    "device/HidapiBackend.cpp: mutex"
    "device/HidapiBackend.cpp: once"
    "cli/PadCommands.cpp: g_Interrupted")

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(SORT files)

# --- Mutable state --------------------------------------------------------------
# The tree is clang-formatted with unindented namespaces, so a definition at
# namespace scope starts a line; one inside a function is indented and static.
# What is const, constexpr, a declaration (extern, a function, a type) or an
# alias is not state.
set(failures "")
set(word "[A-Za-z_][A-Za-z0-9_]*")
set(type "[A-Za-z_][A-Za-z0-9_:<>,* &]*")
foreach(file IN LISTS files)
  file(STRINGS ${SOURCE_DIR}/${file} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(static +|inline +|thread_local +)*${type}[ *&]+(${word})(\\[[^]]*\\])? *(=[^=(]*|\\{[^}(]*\\})?;$")
      set(name ${CMAKE_MATCH_2})
    elseif(line MATCHES "^ +(static +|thread_local +)+${type}[ *&]+(${word})(\\[[^]]*\\])? *(=[^=(]*|\\{[^}]*\\}|\\([^)]*\\))?;$")
      set(name ${CMAKE_MATCH_2})
    else()
      continue()
    endif()
    if(line MATCHES "^ *(static +|inline +)*(const|constexpr|extern|using|typedef|return|friend|namespace|class|struct|enum|template|case|delete|goto)[ (]"
       OR line MATCHES "^[^=]*\\)")
      continue()
    endif()
    list(FIND allowed_state "${file}: ${name}" known)
    if(known EQUAL -1)
      string(APPEND failures "  ${file}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "mutable state shared by every pad (move it into the pad's context, "
                      "or list it here if it is process-wide by nature):\n${failures}")
endif()

# --- Include circles --------------------------------------------------------------
# A unit is a header with the sources of the same name beside it (Hid.h,
# Hid.cpp); an include of a header of src/ is an arrow from the including unit
# to that header's. Units with no arrow left are taken away until none is; what
# stays lies on a circle or leads into one.
set(units "")
foreach(file IN LISTS files)
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(stem ${file} NAME_WE)
  # Platform files (Name_linux.cpp, Name_win.cpp) belong to Name.h.
  string(REGEX REPLACE "_(linux|win)$" "" stem "${stem}")
  # A public header (layer/include/layer/Name.h) belongs with the sources of
  # its name in layer/.
  string(REGEX REPLACE "^([a-z]+)/include/[a-z]+$" "\\1" unitdir "${dir}")
  set(unit "${unitdir}/${stem}")
  list(APPEND units ${unit})
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^#include \"")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${include}")
    string(REGEX REPLACE "/.*" "" hlayer "${header}")
    if(EXISTS ${SOURCE_DIR}/${dir}/${header} AND NOT header MATCHES "/")
      set(header "${unitdir}/${header}")
    elseif(NOT EXISTS ${SOURCE_DIR}/${hlayer}/include/${header} AND NOT EXISTS ${SOURCE_DIR}/${header})
      continue()
    endif()
    get_filename_component(hdir ${header} DIRECTORY)
    get_filename_component(hstem ${header} NAME_WE)
    set(target "${hdir}/${hstem}")
    if(NOT target STREQUAL unit)
      string(MAKE_C_IDENTIFIER "${unit}" key)
      list(APPEND arrows_${key} ${target})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES units)
set(left ${units})
set(removed TRUE)
while(removed)
  set(removed FALSE)
  set(next "")
  foreach(unit IN LISTS left)
    string(MAKE_C_IDENTIFIER "${unit}" key)
    set(open FALSE)
    foreach(target IN LISTS arrows_${key})
      list(FIND left ${target} found)
      if(found GREATER -1)
        set(open TRUE)
        break()
      endif()
    endforeach()
    if(open)
      list(APPEND next ${unit})
    else()
      set(removed TRUE)
    endif()
  endforeach()
  set(left ${next})
endwhile()
if(left)
  set(shown "")
  foreach(unit IN LISTS left)
    string(MAKE_C_IDENTIFIER "${unit}" key)
    set(targets ${arrows_${key}})
    list(FILTER targets INCLUDE REGEX ".")
    string(APPEND shown "  ${unit} -> ${targets}\n")
  endforeach()
  message(FATAL_ERROR "source files that include each other in a circle (or lead into one):\n"
                      "${shown}")
endif()

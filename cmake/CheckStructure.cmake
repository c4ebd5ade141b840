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
    # The page: one pad, one page, for the module's life; and the text it reads back.
    "web/main.cpp: page"
    "web/main.cpp: text"
    "web/main.cpp: filters"
    "device/HidapiBackend.cpp: mutex"
    "device/HidapiBackend.cpp: once"
    "cli/FlashCommand.cpp: g_Interrupted")

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/SourceDirArgument.cmake)

# Every C and C++ file, whatever its ending.
set(patterns "")
foreach(ending c cc cpp cxx h hh hpp hxx inl ipp)
  list(APPEND patterns ${SOURCE_DIR}/*.${ending})
endforeach()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${patterns})
list(SORT files)

# --- Mutable state --------------------------------------------------------------
# The tree is clang-formatted with unindented namespaces, so a definition at
# namespace scope starts a line; one inside a function or a class is indented
# and static. A definition whose initialiser runs over several lines is read
# as one, up to its semicolon. What is const, constexpr, a declaration (extern,
# a function, a type) or an alias is not state.
set(failures "")
set(word "[A-Za-z_][A-Za-z0-9_]*")
# A name may be qualified: the definition of a static member (Pad::count).
set(qualified "(${word}::)*${word}")
set(type "[A-Za-z_][A-Za-z0-9_:<>,* &]*")
set(global "^(static +|inline +|thread_local +)*${type}[ *&]+(${qualified})(\\[[^]]*\\])? *")
set(local "^ +(static +|inline +|thread_local +)+${type}[ *&]+(${qualified})(\\[[^]]*\\])? *")
set(declaration "^ *((static|inline|thread_local) +)*(const|constexpr|extern|using|typedef|return|friend|namespace|class|struct|union|enum|template|case|delete|goto)[ (]")
foreach(file IN LISTS files)
  file(STRINGS ${SOURCE_DIR}/${file} lines)
  set(statement "")
  foreach(line IN LISTS lines)
    if(statement)
      # Inside a definition that began on an earlier line.
      string(STRIP "${line}" line)
      string(APPEND statement " ${line}")
      if(NOT line MATCHES ";$")
        continue()
      endif()
      set(line "${statement}")
      set(statement "")
    elseif((line MATCHES "${global}(=|\\{)" OR line MATCHES "${local}(=|\\{)")
           AND NOT line MATCHES ";$" AND NOT line MATCHES "${declaration}")
      set(statement "${line}")
      continue()
    endif()
    if(line MATCHES "${global}(=.*|\\{.*\\})?;$")
      set(name ${CMAKE_MATCH_2})
    elseif(line MATCHES "${local}(=.*|\\{.*\\})?;$")
      set(name ${CMAKE_MATCH_2})
    elseif(line MATCHES "${local}\\(.*\\(.*\\);$")
      # Parentheses after the name make a function declaration as often as an
      # initialiser (static Pad Make(int);): only a call in them marks state.
      set(name ${CMAKE_MATCH_2})
    else()
      continue()
    endif()
    if(line MATCHES "${declaration}")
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
  # Platform files (Name_linux.cpp, Name_win.cpp, Name_web.cpp) belong to Name.h.
  string(REGEX REPLACE "_(linux|win|web)$" "" stem "${stem}")
  # A public header (layer/include/layer/Name.h) belongs with the sources of
  # its name in layer/.
  string(REGEX REPLACE "^([a-z]+)/include/[a-z]+$" "\\1" unitdir "${dir}")
  set(unit "${unitdir}/${stem}")
  list(APPEND units ${unit})
  # Quotes or angle brackets, with or without spaces around the #.
  set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "${include_line}")
  foreach(include IN LISTS includes)
    string(REGEX MATCH "${include_line}" ignored "${include}")
    set(header "${CMAKE_MATCH_1}")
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

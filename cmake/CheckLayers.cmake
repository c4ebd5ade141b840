# Fails when a file of src/ includes a header of a layer it may not use, when
# an include climbs out of its folder ("../"), or when src/ holds a folder that
# is not a layer (or, inside a layer, one that is not its include folder).
#   cmake -DSOURCE_DIR=<src> -P CheckLayers.cmake
# The compiler holds the same line for the core's layers, each of which sees
# only its own include folder and those of the layers it links; this check
# also covers the front ends, which see everything below them, and names the
# file and the line.
#
# Each layer may include its own headers and those of the layers listed here.
set(allowed_support "support")
set(allowed_device "support;device")
set(allowed_boot "support;device;boot")
set(allowed_appmode "support;device;appmode")
set(allowed_package "support;package")
set(allowed_update "support;device;boot;appmode;package;update")
set(allowed_window "support;device;boot;appmode;package;update;window")
set(allowed_winwindow "support;device;boot;appmode;package;update;winwindow")
set(allowed_cli "support;device;boot;appmode;package;update;cli")
set(allowed_web "support;device;boot;appmode;package;update;web")
set(layers support device boot appmode package update window winwindow cli web)

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/SourceDirArgument.cmake)

set(failures "")

# --- Folders --------------------------------------------------------------------
# A folder the list does not know would be checked by nothing; a layer's only
# subfolder is include/<layer>, so that no layer publishes headers under
# another's name.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry IN_LIST layers)
    string(APPEND failures "  ${entry}/: not a layer (known: ${layers})\n")
  endif()
endforeach()
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/${layer}
       ${SOURCE_DIR}/${layer}/*)
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${SOURCE_DIR}/${layer}/${folder} AND NOT folder STREQUAL "include"
       AND NOT folder STREQUAL "include/${layer}")
      string(APPEND failures "  ${layer}/${folder}/: a layer holds only include/${layer}/\n")
    endif()
  endforeach()
endforeach()

# --- Includes -------------------------------------------------------------------
# Every C and C++ file, whatever its ending; an include in quotes or in angle
# brackets, with or without spaces around the #.
set(endings c cc cpp cxx h hh hpp hxx inl ipp)
set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
foreach(layer IN LISTS layers)
  set(patterns "")
  foreach(ending IN LISTS endings)
    list(APPEND patterns ${SOURCE_DIR}/${layer}/*.${ending})
  endforeach()
  file(GLOB_RECURSE files ${patterns})
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
    file(STRINGS ${file} includes REGEX "${include_line}")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "${include_line}" ignored "${line}")
      set(header "${CMAKE_MATCH_1}")
      if(header MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND failures "  ${shown}: ${line} (name a header by its layer, not by ../)\n")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" target "${header}")
      if(NOT header MATCHES "/" OR NOT target IN_LIST layers)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${layer})
        string(APPEND failures "  ${shown}: ${line} (${layer} may not use ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "includes against the layer order, or folders no check knows:\n${failures}")
endif()

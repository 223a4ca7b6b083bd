# Five-part version records in every deliverable.
#
#   vantrel_embed_version(<target> [VERSION <major.minor.build1.build2.build3>]
#                                  [DESCRIPTION <text>])
#
# Adds a generated C source to an executable or shared library that places
# one version record (Platform/Version/VersionRecord.h) in the section
# .vantrel_version of the built file, where Corvane::Version::FromFile and
# FromModule read it back. The version defaults to the project's version
# (major.minor.patch, then the tweak part or 0, then 0); the product name is
# the project's name and the file description defaults to the target's name.
# Calling it again for the same target replaces the record's contents. The
# target property VANTREL_VERSION holds the five-part text.

set(VANTREL_VERSION_RECORD_HEADER "${CMAKE_CURRENT_LIST_DIR}/../Platform/Version/VersionRecord.h")
get_filename_component(VANTREL_VERSION_RECORD_HEADER "${VANTREL_VERSION_RECORD_HEADER}" ABSOLUTE)

# A text as the body of a C string literal. Quote, backslash and dollar
# become octal escapes, so nothing in the text can end the literal or be
# taken for a generator expression.
function(_vantrel_c_string out text what)
  string(LENGTH "${text}" bytes)
  if(bytes GREATER 63)
    message(FATAL_ERROR "vantrel_embed_version: the ${what} '${text}' is longer than 63 bytes")
  endif()
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${text}" "${control}" at)
    if(at GREATER -1)
      message(FATAL_ERROR "vantrel_embed_version: the ${what} '${text}' holds a control character")
    endif()
  endforeach()
  string(REPLACE "\\" "\\134" text "${text}")
  string(REPLACE "\"" "\\042" text "${text}")
  string(REPLACE "$" "\\044" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vantrel_embed_version target)
  cmake_parse_arguments(ARG "" "VERSION;DESCRIPTION" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantrel_embed_version: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "vantrel_embed_version: no target ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR
      "vantrel_embed_version: ${target} is a ${type}; only programs and shared libraries carry a version record")
  endif()

  if(DEFINED ARG_VERSION)
    set(version "${ARG_VERSION}")
  else()
    set(version "${CMAKE_PROJECT_VERSION_MAJOR}")
    foreach(part MINOR PATCH TWEAK)
      if("${CMAKE_PROJECT_VERSION_${part}}" STREQUAL "")
        string(APPEND version ".0")
      else()
        string(APPEND version ".${CMAKE_PROJECT_VERSION_${part}}")
      endif()
    endforeach()
    string(APPEND version ".0")
  endif()
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "vantrel_embed_version: '${version}' is not a five-part version")
  endif()
  string(REPLACE "." ";" parts "${version}")
  set(limits 255 255 65535 65535 65535)
  foreach(i RANGE 4)
    list(GET parts ${i} part)
    list(GET limits ${i} limit)
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER limit)
      message(FATAL_ERROR "vantrel_embed_version: part ${part} of '${version}' is above ${limit}")
    endif()
    # Leading zeros would make an octal constant in C.
    math(EXPR part "${part}")
    list(APPEND values ${part})
  endforeach()
  list(JOIN values "." version)

  if(DEFINED ARG_DESCRIPTION)
    set(description "${ARG_DESCRIPTION}")
  else()
    set(description "${target}")
  endif()
  _vantrel_c_string(description_c "${description}" "description")
  _vantrel_c_string(product_c "${CMAKE_PROJECT_NAME}" "product name")

  list(GET values 0 major)
  list(GET values 1 minor)
  list(GET values 2 build1)
  list(GET values 3 build2)
  list(GET values 4 build3)
  set(fields ".major = ${major}, .minor = ${minor}, .build1 = ${build1}, .build2 = ${build2}, .build3 = ${build3},")
  string(APPEND fields "\n    .productName = \"${product_c}\",\n    .fileDescription = \"${description_c}\",")
  set_target_properties(${target} PROPERTIES VANTREL_VERSION "${version}" VANTREL_VERSION_FIELDS "${fields}")

  get_target_property(source ${target} VANTREL_VERSION_SOURCE)
  if(source)
    return()
  endif()
  # The fields come from the target's property when the build files are
  # written, so the last call for a target decides the record.
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.c")
  file(GENERATE OUTPUT "${source}" CONTENT
"/* Version record of ${target}, written by vantrel_embed_version. */
#include \"${VANTREL_VERSION_RECORD_HEADER}\"

#if defined(__has_attribute)
#if __has_attribute(retain)
#define VANTREL_VERSION_RETAIN __attribute__((retain))
#endif
#endif
#ifndef VANTREL_VERSION_RETAIN
#define VANTREL_VERSION_RETAIN
#endif

/* Kept by the compiler and the linker although nothing refers to it. */
__attribute__((section(VANTREL_VERSION_SECTION), used, aligned(8))) VANTREL_VERSION_RETAIN
static const struct VantrelVersionRecord vantrel_version_record = {
    .magic = VANTREL_VERSION_MAGIC,
    .recordSize = sizeof(struct VantrelVersionRecord),
    $<TARGET_PROPERTY:${target},VANTREL_VERSION_FIELDS>
};
")
  target_sources(${target} PRIVATE "${source}")
  set_target_properties(${target} PROPERTIES VANTREL_VERSION_SOURCE "${source}")
endfunction()

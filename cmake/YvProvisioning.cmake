# The provisioning pair a build takes: YV_PROVISIONING_ENCLAVE, compiled into
# the enclave, and YV_PROVISIONING_OUTSIDE, the outside parties' half. A
# wrong pair builds and fails only at run time, for a reason that points
# elsewhere (a bridge that does not answer, a damaged record), so the
# configure step refuses a file that is not the half it is given as, a
# swapped pair, and two halves of different pairs, among them one file
# given without the other.

# The "name value" lines of a provisioning record as `prefix`_NAME variables,
# and the names in `prefix`_NAMES.
function(yv_read_provisioning file prefix)
  file(STRINGS "${file}" lines REGEX "^[a-z0-9_.]+ ")
  set(names "")
  foreach(line ${lines})
    string(REGEX MATCH "^([a-z0-9_.]+) (.*)$" ignored "${line}")
    list(APPEND names "${CMAKE_MATCH_1}")
    set(${prefix}_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_NAMES "${names}" PARENT_SCOPE)
endfunction()

function(yv_check_provisioning_pair default_enclave default_outside)
  set(enclave "${YV_PROVISIONING_ENCLAVE}")
  set(outside "${YV_PROVISIONING_OUTSIDE}")
  foreach(half ENCLAVE OUTSIDE)
    if(NOT EXISTS "${YV_PROVISIONING_${half}}" OR IS_DIRECTORY "${YV_PROVISIONING_${half}}")
      message(FATAL_ERROR "YV_PROVISIONING_${half}: ${YV_PROVISIONING_${half}} is not a file "
                          "(yv-provision writes the pair into a folder of your choice)")
    endif()
  endforeach()
  yv_read_provisioning("${enclave}" IN)
  yv_read_provisioning("${outside}" OUT)

  # Each record names the half it is.
  if(IN_role STREQUAL "outside" AND OUT_role STREQUAL "enclave")
    message(FATAL_ERROR "the provisioning pair is swapped: YV_PROVISIONING_ENCLAVE (${enclave}) is the "
                        "outside record and YV_PROVISIONING_OUTSIDE (${outside}) the enclave record; "
                        "give each file as the other")
  endif()
  set(prefixes IN OUT)
  set(halves ENCLAVE OUTSIDE)
  foreach(prefix half IN ZIP_LISTS prefixes halves)
    string(TOLOWER ${half} role)
    if(NOT "${${prefix}_role}" STREQUAL role)
      if("${${prefix}_role}" STREQUAL "")
        set(is "not a provisioning record (it has no role line)")
      else()
        set(is "the ${${prefix}_role} record")
      endif()
      message(FATAL_ERROR "YV_PROVISIONING_${half} (${YV_PROVISIONING_${half}}) is ${is}; it takes the "
                          "${role} record of the pair (${role}.provisioning as yv-provision names it)")
    endif()
  endforeach()

  # The values both halves hold are one pair's only when they are equal.
  foreach(name ${IN_NAMES})
    if(name STREQUAL "role" OR NOT name IN_LIST OUT_NAMES OR "${IN_${name}}" STREQUAL "${OUT_${name}}")
      continue()
    endif()
    if(enclave STREQUAL default_enclave)
      message(FATAL_ERROR "YV_PROVISIONING_OUTSIDE is given (${outside}) without YV_PROVISIONING_ENCLAVE, "
                          "which is still the test-only record: give both files of the pair")
    elseif(outside STREQUAL default_outside)
      message(FATAL_ERROR "YV_PROVISIONING_ENCLAVE is given (${enclave}) without YV_PROVISIONING_OUTSIDE, "
                          "which is still the test-only record: give both files of the pair")
    endif()
    message(FATAL_ERROR "YV_PROVISIONING_ENCLAVE (${enclave}) and YV_PROVISIONING_OUTSIDE (${outside}) are "
                        "halves of different pairs (their ${name} differ): give the two files of one pair")
  endforeach()
endfunction()

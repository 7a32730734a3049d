# SPDX-License-Identifier: MIT
# Fails when a page's .Os does not name the project at its version: the
# pages carry it in their footers, and a release must not ship the last one's.
#   cmake -DVERSION=x.y.z -DPAGES="a.3;b.1" -P check_os.cmake
set(wanted ".Os zembra ${VERSION}")
set(stale)
foreach(page IN LISTS PAGES)
  file(STRINGS "${page}" os REGEX "^\\.Os( |$)")
  if(NOT os STREQUAL wanted)
    list(APPEND stale "${page}: \"${os}\"")
  endif()
endforeach()
if(stale)
  list(JOIN stale "\n  " stale)
  message(FATAL_ERROR "pages whose .Os is not \"${wanted}\":\n  ${stale}")
endif()

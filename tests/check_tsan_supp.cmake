# The ThreadSanitizer suppressions leave out only what a named library does
# itself: race_top: or deadlock: on a shared library that is not ours. A
# "race:" entry, or one naming a function or a file, would hide races that
# our code takes part in. -DSUPP=<file>
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${SUPP}" lines)
set(entries 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^(race_top|deadlock):lib[A-Za-z0-9_+-]+(\\.[A-Za-z0-9_+-]+)*\\.so(\\.[0-9]+)*$"
     OR line MATCHES "^[a-z_]+:libtarn")
    message(FATAL_ERROR "${SUPP}: '${line}' is not race_top:/deadlock: on a third-party library")
  endif()
  math(EXPR entries "${entries} + 1")
endforeach()
if(entries EQUAL 0)
  message(FATAL_ERROR "${SUPP}: no entries read")
endif()

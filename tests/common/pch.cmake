# Precompiled headers for the test programs: GoogleTest's header, which
# every test source includes, parsed once per build instead of once per
# source (a third of a small test's compile time). Kept lean: a header
# only some tests use (nlohmann-json, <regex>, more of Qt) made the
# precompiled header too large to load for less than it saved. Two of
# them: Qt's targets compile position-independent code with Qt's
# definitions, which a header precompiled without them can't serve.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

set(test_pch_headers <gtest/gtest.h> <string> <vector>)
add_library(test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(test_pch PRIVATE GTest::gtest)
target_precompile_headers(test_pch PRIVATE ${test_pch_headers})

add_library(test_pch_qt OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(test_pch_qt PRIVATE GTest::gtest Qt6::Widgets)
target_precompile_headers(test_pch_qt PRIVATE ${test_pch_headers} <QApplication> <QWidget>)

# Whether target t links a library whose name matches re, itself or
# through the project's libraries.
function(test_links t re out)
  set(found FALSE)
  get_target_property(libs ${t} LINK_LIBRARIES)
  get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
  foreach(l ${libs} ${ilibs})
    if(l MATCHES "${re}")
      set(found TRUE)
    elseif(TARGET ${l} AND NOT l MATCHES "::")
      test_links(${l} "${re}" sub)
      if(sub)
        set(found TRUE)
      endif()
    endif()
    if(found)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives target t the precompiled headers that fit it: C++ targets that
# link GoogleTest (whose definitions the headers were made with), and not
# one with headers of its own.
function(test_pch t)
  get_target_property(type ${t} TYPE)
  get_target_property(own ${t} PRECOMPILE_HEADERS)
  get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(srcs ${t} SOURCES)
  if(NOT type MATCHES "EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY" OR own OR reuse
     OR t MATCHES "^test_pch" OR TARNOKE_FUZZ)
    return()
  endif()
  foreach(s ${srcs})
    if(s MATCHES "\\.c$")
      return()
    endif()
  endforeach()
  test_links(${t} "^GTest::" gtest)
  if(NOT gtest)
    return()
  endif()
  test_links(${t} "^Qt6::" qt)
  if(qt)
    target_precompile_headers(${t} REUSE_FROM test_pch_qt)
  else()
    target_precompile_headers(${t} REUSE_FROM test_pch)
  endif()
endfunction()

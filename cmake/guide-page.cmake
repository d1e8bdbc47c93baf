# Renders the seller's guide (markdown) into one page (cmake -P, called by cmake/guide.cmake):
# cmark-gfm turns the text and GitHub's tables into HTML, the template wraps it with its title
# (the guide's first heading) and its style.
#   -DCMARK_GFM=<cmark-gfm> -DINPUT=<guide.md> -DTEMPLATE=<page.html.in> -DOUTPUT=<page.html>
foreach(v CMARK_GFM INPUT TEMPLATE OUTPUT)
  if(NOT ${v})
    message(FATAL_ERROR "guide-page: -D${v}=… is missing")
  endif()
endforeach()

# No --unsafe: HTML written into the markdown is left out, so nothing in the page loads or runs.
execute_process(COMMAND "${CMARK_GFM}" --extension table --validate-utf8 --to html "${INPUT}"
  OUTPUT_VARIABLE body RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR body STREQUAL "")
  message(FATAL_ERROR "guide-page: cmark-gfm failed on ${INPUT} (${rc})")
endif()

file(STRINGS "${INPUT}" titles REGEX "^# " LIMIT_COUNT 1 ENCODING UTF-8)
if(NOT titles)
  message(FATAL_ERROR "guide-page: ${INPUT} has no first-level heading to take the title from")
endif()
string(REGEX REPLACE "^# +" "" title "${titles}")
string(REGEX REPLACE "[*_`]" "" title "${title}")
string(REPLACE "&" "&amp;" title "${title}")
string(REPLACE "<" "&lt;" title "${title}")
string(REPLACE ">" "&gt;" title "${title}")

file(READ "${TEMPLATE}" page)
string(REPLACE "@TITLE@" "${title}" page "${page}")
string(REPLACE "@BODY@" "${body}" page "${page}")
# Written beside and renamed: a build stopped midway leaves no half page to be packed.
file(WRITE "${OUTPUT}.part" "${page}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")

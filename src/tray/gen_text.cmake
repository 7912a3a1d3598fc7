# cmake -DIN=<template> -DOUT=<file> -P gen_text.cmake
# Writes a Windows text file from a template: each @U8{text}@ becomes
# (Get-Utf8FromHex 'hex of the text's UTF-8 bytes'), so that the output is ASCII only, and line
# ends become CR LF.
file(READ ${IN} text)
string(REGEX MATCHALL "@U8{[^}]*}@" marks "${text}")
list(REMOVE_DUPLICATES marks)
foreach(m ${marks})
  string(LENGTH "${m}" n)
  math(EXPR n "${n} - 6")
  string(SUBSTRING "${m}" 4 ${n} inner)
  string(HEX "${inner}" hex)
  string(REPLACE "${m}" "(Get-Utf8FromHex '${hex}')" text "${text}")
endforeach()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)

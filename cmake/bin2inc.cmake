# cmake -DIN=<file> -DOUT=<file> -P bin2inc.cmake: the bytes of IN as a C initializer list.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "${body}\n")

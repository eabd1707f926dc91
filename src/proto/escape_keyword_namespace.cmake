# Renames the C++ namespace "int" (from the ostrel.int.* packages, a C++
# keyword) to "int_" in generated files. String literals such as method
# paths ("/ostrel.int.pipeline.v2.Experiment/Search") are left alone.
foreach(ext pb.cc pb.h grpc.pb.cc grpc.pb.h)
  set(f ${GEN_DIR}/${STEM}.${ext})
  file(READ ${f} text)
  string(REPLACE "namespace int {" "namespace int_ {" text "${text}")
  string(REPLACE "// namespace int\n" "// namespace int_\n" text "${text}")
  string(REPLACE "ostrel::int::" "ostrel::int_::" text "${text}")
  file(WRITE ${f} "${text}")
endforeach()

/* The shared library is made of the export module; this unit only gives the
   linker a source of its own. */

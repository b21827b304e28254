/* The shared library is made of the engine archive; this unit only gives the target a source. */

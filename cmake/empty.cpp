// A subsystem with no sources yet still forms a library.

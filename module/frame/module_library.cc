// libappdataroam.so is the module's folder libraries linked whole; this unit gives the
// shared-library target a source of its own. Library load needs no entry
// function: the load-time objects (the engine library path, the send table of
// the client-server channel) are static objects of their own units.

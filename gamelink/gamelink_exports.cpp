// libgamelink.so is made of the client core's modules whole; this unit only
// gives the target a source.

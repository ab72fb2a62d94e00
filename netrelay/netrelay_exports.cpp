// libNetRelay.so is made of netrelay_core whole; this unit only gives the target a source.

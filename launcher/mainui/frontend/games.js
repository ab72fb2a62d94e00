// The games the front end offers (the engine's fetch does not reach our
// own scheme, so the list comes as a script). Ids are the service's game
// numbers: the player takes no other.
window.MORVA_GAMES = [
    {game_id: "500001", game_name: "星海远航"},
    {game_id: "500002", game_name: "风暴城邦"}
];

// The games the front end offers (the engine's fetch does not reach our
// own scheme, so the list comes as a script).
window.MORVA_GAMES = [
    {game_id: "g1001", game_name: "星海远航"},
    {game_id: "g1002", game_name: "风暴城邦"}
];

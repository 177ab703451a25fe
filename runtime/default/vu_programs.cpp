// The table of compiled vector-unit programs of a runner built without one: nothing to register.
// The build links this file only when no generated table is given.
void register_generated_vu() {}

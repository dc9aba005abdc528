// The simulated machine.

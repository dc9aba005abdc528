// The older card generations: BRY initialisation, DOQ indirect ports, copy block.
#pragma once

// NIC-memory handles, copy and fill, and the vendor-specific capability protocol.
#pragma once

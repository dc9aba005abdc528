// The current generation (TQ): 16 MiB BAR0 with 2 MiB of SRAM at 0, 1 MiB BAR2 with the configuration
// mirror at 0x80000.
#include "card.h"

namespace kivsim {

namespace {

class TqCard : public Card {
  public:
    TqCard() : Card(TQ) {}
};

} // namespace

std::shared_ptr<Card> make_tq_card() {
    return std::make_shared<TqCard>();
}

} // namespace kivsim

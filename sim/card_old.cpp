// The older generations (CUV, BRY, DOQ): one 16 MiB BAR0 with the configuration mirror at 0x800000.
#include "card.h"

namespace kivsim {

namespace {

class OldCard : public Card {
  public:
    explicit OldCard(Gen g) : Card(g) {}
};

} // namespace

std::shared_ptr<Card> make_old_card(Card::Gen g) {
    return std::make_shared<OldCard>(g);
}

} // namespace kivsim

// PHY management of the board library: clause-22 register reads over MDIO.
#pragma once
#include <stdint.h>

struct ENETPHY_DEVICE {
    uint32_t miibase;
    uint32_t inst;
    uint32_t phyAddr;
};
// 1 when the register was read into `*pData`; 0 (and `*pData` untouched) for a PHY address above
// 31, no buffer or a failed bus. Task code; does not block.
uint32_t ENETPHY_UserAccessRead(ENETPHY_DEVICE* hPhyDev, uint32_t regadr, uint32_t phyadr, uint16_t* pData);

// The device protocol's vocabulary: link commands, command bytes (entity
// classes), option and flag bits, sub-commands and status values, declared
// once for every part of the host that speaks to a device. Packet layout is
// in aPacket.h; the layout of each exchange is written beside its code.
#pragma once

#include <cstddef>
#include <cstdint>

// Link commands: the packet's address byte instead of a module address.
inline constexpr uint8_t cmdADDRESSQUERY = 0xAD;  // no data; answered by an empty packet from the module
inline constexpr uint8_t cmdFORCEROUTE = 0xAF;  // one data byte: 1 routes the device's traffic here, 0 stops

// A module address is even and non-zero; anything else on a received packet
// means the receiver lost packet alignment.
constexpr bool aProtocol_IsModuleAddress(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Command bytes (data byte 0).
inline constexpr uint8_t cmdHEARTBEAT = 0;
inline constexpr uint8_t cmdSYSTEM = 3;  // the system entity (a UEI class)
inline constexpr uint8_t cmdSLOT = 4;
inline constexpr uint8_t cmdI2C = 8;
inline constexpr uint8_t cmdDEBUG = 23;
inline constexpr uint8_t cmdSYSTEM_QUERY = 73;
inline constexpr uint8_t cmdSTORE = 92;   // the entity store (a UEI class)
inline constexpr uint8_t cmdSTREAM = 93;  // stream control (a UEI class)
inline constexpr uint8_t cmdFACTORY = 94;
inline constexpr uint8_t cmdUPGRADE = 95;

// Commands whose data bytes follow rules of their own rather than the UEI
// layout. 1, 2, 9 and 24 belong to the device family but this host never
// sends them.
inline constexpr uint8_t kNON_UEI_COMMANDS[] = {
    cmdHEARTBEAT,    1,          2,          cmdSLOT,         cmdI2C,       9, cmdDEBUG, 24,
    cmdSYSTEM_QUERY, cmdFACTORY, cmdUPGRADE, cmdADDRESSQUERY, cmdFORCEROUTE};

// Heartbeat: A, 2, cmdHEARTBEAT, value from the device; the host answers
// with the value plus kHEARTBEAT_ANSWER.
inline constexpr uint8_t kHEARTBEAT_UP = 0;
inline constexpr uint8_t kHEARTBEAT_DOWN = 1;
inline constexpr uint8_t kHEARTBEAT_ANSWER = 2;

// UEI payload: command, option byte, index byte, value.
inline constexpr uint8_t kUEI_GET = 0x40;  // option byte: a get request
inline constexpr uint8_t kUEI_SET = 0x80;  // option byte: a set request
inline constexpr uint8_t kUEI_ACK = 0xC0;  // option byte: the device's acknowledgement of a set
inline constexpr uint8_t kUEI_OPTION_MASK = 0x3F;
inline constexpr uint8_t kUEI_REQUEST = 0x20;  // index byte: sent by the host
inline constexpr uint8_t kUEI_STREAM = 0x40;   // index byte: a stream value the device sends unasked
inline constexpr uint8_t kUEI_ERROR = 0x80;    // index byte: an error reply, the device's code follows
inline constexpr uint8_t kUEI_INDEX_MASK = 0x1F;
inline constexpr size_t kUEI_HEADER = 3;  // command, option, index
// Byte sequences: up to 24 value bytes per packet, then a sequence byte
// (more follow, packet number modulo 128).
inline constexpr size_t kUEI_BYTES_PER_PACKET = 24;
inline constexpr uint8_t kUEI_MORE = 0x80;
inline constexpr uint8_t kUEI_SEQUENCE_MASK = 0x7F;

// Options of the system entity (class 3).
enum systemOption : uint8_t {
  sysModule = 1,
  sysRouter = 2,
  sysHBInterval = 3,
  sysLED = 4,
  sysBootSlot = 6,
  sysVersion = 7,
  sysModel = 8,
  sysSerialNumber = 9,
  sysSave = 10,
  sysReset = 11,
  sysInputVoltage = 12,
  sysModuleHardwareOffset = 13,
  sysModuleBaseAddress = 14,
  sysModuleSoftwareOffset = 15,
  sysRouterAddressSetting = 16,
  sysRouteToMe = 20,
  sysInputCurrent = 21,
  sysUptime = 22,
  sysMaximumTemperature = 23,
  sysLogEvents = 24,
  sysUnregulatedVoltage = 25,
  sysUnregulatedCurrent = 26,
  sysTemperature = 27,
  sysMinimumTemperature = 28,
  sysInputPowerSource = 29,
  sysInputPowerBehavior = 30,
  sysInputPowerBehaviorConfig = 31,
  sysName = 32,
  sysPowerLimit = 33,
  sysPowerLimitMax = 34,
  sysPowerLimitState = 35,
  sysResetDeviceToFactoryDefaults = 37,
  sysLinkInterface = 38,
  sysHardwareVersion = 40,
  sysErrors = 41,
  sysLEDMaxBrightness = 42,
  sysBuild = 43,
  sysProtocolFeatures = 45,
};
// Bit 31 of the protocol features: the device accepts pooled packets.
inline constexpr uint32_t kPROTOCOL_FEATURE_POOLED = 0x80000000u;

// Options of the entity store (class 92), each set with a 32-bit value that
// names the entity.
inline constexpr uint8_t kSTORE_SAVE = 0;
inline constexpr uint8_t kSTORE_RESET = 1;
inline constexpr uint8_t kSTORE_LOAD = 2;
constexpr uint32_t aProtocol_StoreEntity(uint8_t entityClass, uint8_t index) {
  return uint32_t{entityClass} << 8 | index;
}

// Stream control (class 93).
inline constexpr uint8_t kSTREAM_STREAMING = 1;   // option: is the link streaming
inline constexpr uint8_t kSTREAM_ENABLE = 0x81;   // option byte of the set that starts a stream
inline constexpr uint8_t kSTREAM_DISABLE = 0x82;  // and of the one that stops it

// Sub-commands of the system query (data byte 1 after cmdSYSTEM_QUERY).
inline constexpr uint8_t kQUERY_HAS_UEI = 1;
inline constexpr uint8_t kQUERY_CLASS_QUANTITY = 4;
inline constexpr uint8_t kQUERY_SUBCLASS_QUANTITY = 5;
inline constexpr uint8_t kQUERY_ENTITY_GROUP = 6;
inline constexpr uint8_t kQUERY_BUILD = 0xFF;

// Store slots (cmdSLOT): the option in data byte 1. Options 1 to 4 name a
// store and a slot; 5 to 8 an open slot by its handle (5 has no request of
// its own on this host).
inline constexpr uint8_t kSLOT_CAPACITY = 1;
inline constexpr uint8_t kSLOT_SIZE = 2;
inline constexpr uint8_t kSLOT_OPEN_READ = 3;
inline constexpr uint8_t kSLOT_OPEN_WRITE = 4;
inline constexpr uint8_t kSLOT_FIRST_HANDLE_OPTION = 5;
inline constexpr uint8_t kSLOT_READ = 6;
inline constexpr uint8_t kSLOT_WRITE = 7;
inline constexpr uint8_t kSLOT_CLOSE = 8;
inline constexpr uint8_t kSLOT_ERROR = 0x80;  // option byte of an error reply
inline constexpr size_t kSLOT_CHUNK = 25;
inline constexpr uint8_t kSLOT_NO_HANDLE = 0xFF;

// Factory data (cmdFACTORY): data byte 1 is the area (low 4 bits) and flags.
inline constexpr uint8_t kFACTORY_AREA_MASK = 0x0F;
inline constexpr uint8_t kFACTORY_WRITE = 0x10;
inline constexpr uint8_t kFACTORY_END = 0x20;    // the end request, instead of an area
inline constexpr uint8_t kFACTORY_FIRST = 0x40;  // the first request of a read or write
inline constexpr uint8_t kFACTORY_ERROR = 0x80;  // an error reply
inline constexpr size_t kFACTORY_CHUNK = 26;

// I2C bus (cmdI2C).
inline constexpr uint8_t kI2C_READ = 1;             // low bit of the bus address: a read
inline constexpr uint8_t kI2C_PULLUP = 1;           // data byte 2 of the pull-up request
inline constexpr uint8_t kI2C_STATUS_ERROR = 0x80;  // status byte: a bus error, its code in bits 6-0
inline constexpr uint8_t kI2C_MAX_TRANSFER = 23;
inline constexpr uint8_t kI2C_MAX_SPEED = 3;

// The loader (cmdUPGRADE): the option in data byte 1.
enum UpgradeOption : uint8_t {
  val_UPGRADE_INIT = 0,
  val_UPGRADE_DATA = 1,
  val_UPGRADE_LOAD = 2,
  val_UPGRADE_PREPARE = 3,
  val_UPGRADE_SUM = 4,
  val_UPGRADE_WRITE = 5,
  val_UPGRADE_REBOOT = 6,
  val_UPGRADE_STATUS = 7,  // the reply to PREPARE, SUM and WRITE
  val_UPGRADE_DATA_UEI = 10,
};
inline constexpr uint8_t kUPGRADE_STATUS_OK = 0;
inline constexpr uint8_t kUPGRADE_STATUS_LOADER_RUNNING = 8;  // PREPARE: the running loader is there
inline constexpr size_t kUPGRADE_DATA_CHUNK = 26;  // image bytes per DATA packet

// UDP discovery of TCP/IP modules. The request is 16 bytes with byte 0 = 1;
// the reply is 16 bytes: module address (byte 1), TCP port (2-3) and serial
// number (4-7) little-endian, model (12).
inline constexpr uint16_t aDISCOVERY_REQUEST_PORT = 9888;
inline constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;
inline constexpr const char* aDISCOVERY_GROUP = "232.2.2.2";
inline constexpr size_t aDISCOVERY_DATAGRAM_SIZE = 16;
inline constexpr uint8_t aDISCOVERY_REQUEST = 1;
inline constexpr size_t aDISCOVERY_ADDRESS_AT = 1;
inline constexpr size_t aDISCOVERY_PORT_AT = 2;
inline constexpr size_t aDISCOVERY_SERIAL_AT = 4;
inline constexpr size_t aDISCOVERY_MODEL_AT = 12;
inline constexpr size_t aDISCOVERY_MINIMUM_REPLY = aDISCOVERY_SERIAL_AT + 4;
inline constexpr uint8_t aDISCOVERY_NO_MODEL = 255;  // a reply too short to carry one

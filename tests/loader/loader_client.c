/* A management client of the common HBA API loader: it knows only the
 * system's hbaapi.h and libHBAAPI, which reads /etc/hba.conf and loads the
 * vendor libraries named there. The test that runs it (loader_test.cpp)
 * gives it a private /etc/hba.conf naming libsvfcapi2.so.
 *
 * It lists the adapters, opens each one by name, opens one by WWN (the WWN
 * given as the first argument, else the node WWN read from the last adapter
 * opened by name), and reads the attributes, the port attributes and the
 * port statistics of every handle, and the FCP target mapping of each
 * handle opened by name. Every result goes to standard output as one line
 * per call:
 * a word, then tab-separated key=value fields. The exit code is 0 when the
 * loader could be loaded at all, whatever the calls answered; the test
 * judges the lines.
 */
/* hbaapi.h uses struct tm without including its header. */
#include <time.h>

#include <hbaapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxAdapters = 16, kNameRoom = 256, kWwnText = 24 };

static void WwnText(const HBA_WWN* wwn, char* out) {
  int i;
  for (i = 0; i < 8; ++i) {
    sprintf(out + 3 * i, i == 7 ? "%02x" : "%02x:", wwn->wwn[i]);
  }
}

static int ParseWwn(const char* text, HBA_WWN* wwn) {
  unsigned v[8];
  int i;
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2],
             &v[3], &v[4], &v[5], &v[6], &v[7]) != 8) {
    return 0;
  }
  for (i = 0; i < 8; ++i) wwn->wwn[i] = (HBA_UINT8)v[i];
  return 1;
}

/* Prints text fields bounded by their arrays: a record that is not
 * NUL-terminated must not run on. */
static void Field(const char* key, const char* text, size_t room) {
  size_t n = 0;
  while (n < room && text[n] != '\0') ++n;
  printf("\t%s=%.*s", key, (int)n, text);
}

/* Reads and prints the attributes of an open handle; `key` names how it
 * was opened. Returns the node WWN through *node when the read worked. */
static void ReadHandle(HBA_HANDLE handle, const char* key, HBA_WWN* node,
                       int* haveNode) {
  HBA_ADAPTERATTRIBUTES aa;
  HBA_PORTATTRIBUTES pa;
  HBA_PORTSTATISTICS ps;
  HBA_STATUS status;
  char wwn[kWwnText];

  memset(&aa, 0, sizeof aa);
  status = HBA_GetAdapterAttributes(handle, &aa);
  printf("attributes\tkey=%s\tstatus=%u", key, (unsigned)status);
  if (status == HBA_STATUS_OK) {
    WwnText(&aa.NodeWWN, wwn);
    printf("\tnode_wwn=%s", wwn);
    Field("manufacturer", aa.Manufacturer, sizeof aa.Manufacturer);
    Field("serial", aa.SerialNumber, sizeof aa.SerialNumber);
    Field("model", aa.Model, sizeof aa.Model);
    Field("driver_version", aa.DriverVersion, sizeof aa.DriverVersion);
    Field("firmware_version", aa.FirmwareVersion, sizeof aa.FirmwareVersion);
    Field("driver_name", aa.DriverName, sizeof aa.DriverName);
    printf("\tports=%u", (unsigned)aa.NumberOfPorts);
    if (node != NULL) {
      *node = aa.NodeWWN;
      *haveNode = 1;
    }
  }
  printf("\n");

  memset(&pa, 0, sizeof pa);
  status = HBA_GetAdapterPortAttributes(handle, 0, &pa);
  printf("port\tkey=%s\tstatus=%u", key, (unsigned)status);
  if (status == HBA_STATUS_OK) {
    WwnText(&pa.NodeWWN, wwn);
    printf("\tnode_wwn=%s", wwn);
    WwnText(&pa.PortWWN, wwn);
    printf("\tport_wwn=%s", wwn);
    printf("\tfcid=0x%06x\ttype=%u\tstate=%u\tspeed=%u\tdiscovered=%u",
           (unsigned)pa.PortFcId, (unsigned)pa.PortType, (unsigned)pa.PortState,
           (unsigned)pa.PortSpeed, (unsigned)pa.NumberofDiscoveredPorts);
    Field("os_device", pa.OSDeviceName, sizeof pa.OSDeviceName);
  }
  printf("\n");

  memset(&ps, 0, sizeof ps);
  status = HBA_GetPortStatistics(handle, 0, &ps);
  printf("statistics\tkey=%s\tstatus=%u", key, (unsigned)status);
  if (status == HBA_STATUS_OK) {
    printf(
        "\tlink_failures=%lld\tloss_of_sync=%lld\tloss_of_signal=%lld"
        "\tprimitive_seq_errors=%lld\tinvalid_tx_words=%lld"
        "\tinvalid_crcs=%lld\ttx_frames=%lld\tseconds_since_reset=%lld",
        (long long)ps.LinkFailureCount, (long long)ps.LossOfSyncCount,
        (long long)ps.LossOfSignalCount,
        (long long)ps.PrimitiveSeqProtocolErrCount,
        (long long)ps.InvalidTxWordCount, (long long)ps.InvalidCRCCount,
        (long long)ps.TxFrames, (long long)ps.SecondsSinceLastReset);
  }
  printf("\n");
}

/* Lists the FCP target mapping of an open handle through both versions:
 * one line each with the status and the count, then a line per unit of
 * the version 2 record. */
enum { kMappingRoom = 32 };
static void ListMapping(HBA_HANDLE handle, const char* key) {
  HBA_FCPTARGETMAPPING* v1;
  HBA_FCPTARGETMAPPINGV2* v2;
  HBA_PORTATTRIBUTES pa;
  HBA_STATUS status;
  HBA_UINT32 i, n;
  char wwn[kWwnText];
  v1 = calloc(1, sizeof *v1 + (kMappingRoom - 1) * sizeof v1->entry[0]);
  v2 = calloc(1, sizeof *v2 + (kMappingRoom - 1) * sizeof v2->entry[0]);
  if (v1 == NULL || v2 == NULL) {
    free(v1);
    free(v2);
    return;
  }
  memset(&pa, 0, sizeof pa);
  HBA_GetAdapterPortAttributes(handle, 0, &pa);

  v1->NumberOfEntries = kMappingRoom;
  status = HBA_GetFcpTargetMapping(handle, v1);
  printf("mapping1\tkey=%s\tstatus=%u\tcount=%u\n", key, (unsigned)status,
         (unsigned)v1->NumberOfEntries);

  v2->NumberOfEntries = kMappingRoom;
  status = HBA_GetFcpTargetMappingV2(handle, pa.PortWWN, v2);
  printf("mapping\tkey=%s\tstatus=%u\tcount=%u\n", key, (unsigned)status,
         (unsigned)v2->NumberOfEntries);
  n = status == HBA_STATUS_OK ? v2->NumberOfEntries : 0;
  for (i = 0; i < n && i < kMappingRoom; ++i) {
    const HBA_FCPSCSIENTRYV2* e = &v2->entry[i];
    unsigned char lun[8];
    memcpy(lun, &e->FcpId.FcpLun, sizeof lun);
    printf("unit\tkey=%s\tindex=%u", key, (unsigned)i);
    Field("os_device", e->ScsiId.OSDeviceName, sizeof e->ScsiId.OSDeviceName);
    WwnText(&e->FcpId.PortWWN, wwn);
    printf(
        "\tbus=%u\ttarget=%u\tlun=%u\tfcid=0x%06x\tport_wwn=%s"
        "\tfcp_lun=%02x%02x\tluid=%s\n",
        (unsigned)e->ScsiId.ScsiBusNumber, (unsigned)e->ScsiId.ScsiTargetNumber,
        (unsigned)e->ScsiId.ScsiOSLun, (unsigned)e->FcpId.FcId, wwn, lun[0],
        lun[1], e->LUID.buffer[0] != 0 ? "yes" : "no");
  }
  free(v1);
  free(v2);
}

int main(int argc, char** argv) {
  char names[kMaxAdapters][kNameRoom];
  HBA_UINT32 count, i, listed = 0;
  HBA_STATUS status;
  HBA_WWN byWwn;
  int haveWwn = 0;
  char wwn[kWwnText];

  if (argc > 1) {
    if (!ParseWwn(argv[1], &byWwn)) {
      fprintf(stderr, "loader_client: not a WWN: %s\n", argv[1]);
      return 2;
    }
    haveWwn = 2; /* given: never replaced by a WWN read below */
  }

  status = HBA_LoadLibrary();
  printf("load\tstatus=%u\n", (unsigned)status);
  if (status != HBA_STATUS_OK) return 1;

  count = HBA_GetNumberOfAdapters();
  printf("adapters\tcount=%u\n", (unsigned)count);
  for (i = 0; i < count && i < kMaxAdapters; ++i) {
    memset(names[i], 0, kNameRoom);
    status = HBA_GetAdapterName(i, names[i]);
    names[i][kNameRoom - 1] = '\0';
    printf("name\tindex=%u\tstatus=%u\tname=%s\n", (unsigned)i,
           (unsigned)status, names[i]);
    if (status == HBA_STATUS_OK) listed = i + 1;
  }

  for (i = 0; i < listed; ++i) {
    HBA_HANDLE handle = HBA_OpenAdapter(names[i]);
    printf("open\thow=name\tkey=%s\thandle=%s\n", names[i],
           handle != 0 ? "yes" : "no");
    if (handle == 0) continue;
    if (haveWwn == 2) {
      ReadHandle(handle, names[i], NULL, NULL);
    } else {
      ReadHandle(handle, names[i], &byWwn, &haveWwn);
    }
    ListMapping(handle, names[i]);
    HBA_CloseAdapter(handle);
  }

  if (haveWwn) {
    HBA_HANDLE handle = 0;
    WwnText(&byWwn, wwn);
    status = HBA_OpenAdapterByWWN(&handle, byWwn);
    printf("open\thow=wwn\tkey=%s\tstatus=%u\thandle=%s\n", wwn,
           (unsigned)status, handle != 0 ? "yes" : "no");
    if (status == HBA_STATUS_OK && handle != 0) {
      ReadHandle(handle, wwn, NULL, NULL);
      HBA_CloseAdapter(handle);
    }
  }

  status = HBA_FreeLibrary();
  printf("free\tstatus=%u\n", (unsigned)status);
  return 0;
}

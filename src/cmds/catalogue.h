// The command catalogue: one row per KMS API command.
//
// KYRIX_COMMANDS(X) calls X once per command, in code order, with
//   X(Ident, Code, "NAME", Access, Request, Response, Handler, Target)
// where
//   Ident     the cmds::Command constant (cmds::KeyCreate)
//   Code      the 16-bit wire code
//   "NAME"    the text name that policies and logs use; "" for a command without one
//   Access    Write (changes state: one per batch, never on the inline read path) or Read
//   Request   the messages:: type the request frame decodes into; void for a command that is
//             named but not served
//   Response  the messages:: type of the one frame a read answers with; void for writes
//   Handler   the server's operation handler (server/handler_kms.h); its shape must match Access
//   Target    what a User's policy is checked against: Name (key or policy name), Prefix (list
//             prefix), Identity, or Refused (administrators only)
//
// Each layer expands the columns it owns: cmds/ the constants, names and write flags, messages/
// the request and response types, server/ decoding, authorization and dispatch, and the client
// its operation templates. Every expansion is exhaustive, so a command added here without a
// handler, message type or target does not compile, and no layer can forget one.
#pragma once

// clang-format off
#define KYRIX_COMMANDS(X)                                                                                                          \
  X(ClusterAddNode,    1,   "CLUSTER:ADDNODE",    Write, AddClusterNodeRequest,    void,                   addClusterNode,    Refused)  \
  X(ClusterRemoveNode, 2,   "CLUSTER:REMOVENODE", Write, RemoveClusterNodeRequest, void,                   removeClusterNode, Refused)  \
  X(ClusterStatus,     3,   "CLUSTER:STATUS",     Read,  ClusterStatusRequest,     ClusterStatusResponse,  clusterStatus,     Refused)  \
  X(ClusterEdit,       4,   "CLUSTER:EDIT",       Write, EditClusterRequest,       void,                   editCluster,       Refused)  \
  X(EnclaveCreate,     101, "ENCLAVE:CREATE",     Write, CreateEnclaveRequest,     void,                   createEnclave,     Refused)  \
  X(EnclaveDelete,     102, "ENCLAVE:DELETE",     Write, DeleteEnclaveRequest,     void,                   deleteEnclave,     Refused)  \
  X(EnclaveStatus,     103, "ENCLAVE:STATUS",     Read,  EnclaveStatusRequest,     EnclaveStatusResponse,  enclaveStatus,     Refused)  \
  X(EnclaveList,       104, "ENCLAVE:LIST",       Read,  ListRequest,              ListEnclavesResponse,   listEnclaves,      Refused)  \
  X(KeyCreate,         201, "KEY:CREATE",         Write, CreateKeyRequest,         void,                   createSecretKey,   Name)     \
  X(KeyDelete,         202, "KEY:DELETE",         Write, DeleteKeyRequest,         void,                   deleteSecretKey,   Name)     \
  X(KeyImport,         203, "",                   Write, ImportKeyRequest,         void,                   importSecretKey,   Name)     \
  X(KeyStatus,         204, "KEY:STATUS",         Read,  KeyStatusRequest,         KeyStatusResponse,      secretKeyStatus,   Name)     \
  X(KeyEncrypt,        205, "KEY:ENCRYPT",        Read,  EncryptRequest,           EncryptResponse,        encrypt,           Name)     \
  X(KeyDecrypt,        206, "KEY:DECRYPT",        Read,  DecryptRequest,           DecryptResponse,        decrypt,           Name)     \
  X(KeyGenerate,       207, "KEY:GENERATE",       Read,  GenerateKeyRequest,       GenerateKeyResponse,    generateDataKey,   Name)     \
  X(KeyList,           208, "KEY:LIST",           Read,  ListRequest,              ListKeysResponse,       listSecretKeys,    Prefix)   \
  X(KeyListVersions,   209, "KEY:LISTVERSIONS",   Read,  void,                     void,                   notServed,         Refused)  \
  X(PolicyCreate,      301, "POLICY:CREATE",      Write, CreatePolicyRequest,      void,                   createPolicy,      Refused)  \
  X(PolicyDelete,      302, "POLICY:DELETE",      Write, DeletePolicyRequest,      void,                   deletePolicy,      Refused)  \
  X(PolicyAssign,      303, "POLICY:ASSIGN",      Write, AssignPolicyRequest,      void,                   assignPolicy,      Refused)  \
  X(PolicyGet,         304, "POLICY:GET",         Read,  PolicyRequest,            PolicyResponse,         readPolicy,        Name)     \
  X(PolicyStatus,      305, "POLICY:STATUS",      Read,  PolicyRequest,            PolicyStatusResponse,   policyStatus,      Name)     \
  X(PolicyList,        306, "POLICY:LIST",        Read,  ListRequest,              ListPoliciesResponse,   listPolicies,      Prefix)   \
  X(IdentityCreate,    401, "IDENTITY:CREATE",    Write, CreateIdentityRequest,    void,                   createIdentity,    Identity) \
  X(IdentityDelete,    402, "IDENTITY:DELETE",    Write, DeleteIdentityRequest,    void,                   deleteIdentity,    Identity) \
  X(IdentityStatus,    403, "IDENTITY:STATUS",    Read,  IdentityRequest,          IdentityResponse,       getIdentity,       Identity) \
  X(IdentityList,      404, "IDENTITY:LIST",      Read,  ListRequest,              ListIdentitiesResponse, listIdentities,    Prefix)
// clang-format on

// The JSON shapes of the API that the screens use.

export interface User {
  id: number;
  username: string;
  email: string;
  display_name: string;
  locale: string;
  role: 'admin' | 'user';
  auth_source: 'local' | 'oidc';
  totp_enabled: boolean;
  created_at: number;
  updated_at: number;
  last_login_at: number;
  disabled_at: number;
  scim: boolean;
}

export interface GroupRef {
  id: number;
  name: string;
}

export interface UserRow extends User {
  groups: GroupRef[] | null;
}

export interface Impersonating {
  user: User;
  by: User;
  since: number;
  expires_at: number;
}

export interface Status {
  user: User | null;
  setup_required?: boolean;
  setup_token?: boolean;
  totp_setup_required?: boolean;
  require_2fa?: boolean;
  min_password_length?: number;
  version?: string;
  sso?: { enabled: boolean; name: string };
  passkeys?: boolean;
  // Why this page's session ended for good, told to the holder of its cookie only: its account
  // was deleted ("session.accountDeleted") or disabled ("session.accountDisabled").
  ended?: string;
  impersonating?: Impersonating;
  remote?: { id: number; name: string; url: string; token_prefix: string };
}

export interface LoginReply extends Partial<Status> {
  totp_required?: boolean;
  challenge?: string;
}

export interface Account {
  user: User;
  recovery_codes_left: number;
  groups: GroupRef[] | null;
}

export interface TOTPSetup {
  secret: string;
  uri: string;
  qr_svg: string;
  issuer: string;
  account: string;
}

export interface Passkey {
  id: number;
  name: string;
  created_at: number;
  last_used_at: number;
}

export interface PasskeyList {
  passkeys: Passkey[];
  allowed: boolean;
  max: number;
  rp_id?: string;
  unavailable?: string;
}

export interface Group {
  id: number;
  name: string;
  description: string;
  member_count: number;
  scim_allowed: boolean;
  created_at: number;
  updated_at: number;
}

export interface Member {
  user_id: number;
  username: string;
  display_name: string;
  origin: 'manual' | 'idp' | 'scim';
  expires_at: number | null;
  created_at: number;
}

export interface GroupDetail {
  group: Group;
  members: Member[];
}

export interface SecuritySettings {
  require_2fa: boolean;
  min_password_length: number;
  session_hours: number;
}

export interface APIToken {
  id: number;
  user_id: number;
  username: string;
  name: string;
  prefix: string;
  created_at: number;
  last_used_at: number;
  last_ip: string;
  expires_at: number | null;
  revoked_at: number;
  expired: boolean;
  active: boolean;
  token?: string;
}

export interface SystemInfo {
  version: string;
  build_date: string;
  commit: string;
  schema_version: number;
  user: string;
}

export interface Health {
  status: string;
  version: string;
  build_date: string;
  build: string;
  commit: string;
  db: string;
  uptime_s: number;
}

export interface AuditEntry {
  id: number;
  at: number;
  user_id: number | null;
  username: string;
  action: string;
  object_type: string;
  object_id: string;
  object_label: string;
  details: Record<string, unknown>;
  ip: string;
}

export interface AuditList {
  actions: string[];
  entries: AuditEntry[];
}

export interface AuditQuery {
  action?: string;
  user?: string;
  q?: string;
  from?: string;
  to?: string;
  before?: number;
  limit?: number;
}

// The public-key option objects as the server sends them (binary fields in base64url).
export interface RegistrationOptions {
  id: string;
  options: {
    challenge: string;
    rp: { id: string; name: string };
    user: { id: string; name: string; displayName: string };
    pubKeyCredParams: { type: 'public-key'; alg: number }[];
    timeout: number;
    attestation: AttestationConveyancePreference;
    excludeCredentials: { type: 'public-key'; id: string }[];
    authenticatorSelection: AuthenticatorSelectionCriteria;
  };
}

export interface AssertionOptions {
  id: string;
  options: {
    challenge: string;
    rpId: string;
    timeout: number;
    userVerification: UserVerificationRequirement;
    allowCredentials: { type: 'public-key'; id: string }[];
  };
}

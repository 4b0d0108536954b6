// The calls and shapes of the single-sign-on and SCIM settings.
import { call } from '../../api';

export interface SSOMapping {
  value: string;
  group_id: number;
  group_name?: string;
}

// The settings as the server answers them; the client secret itself is never sent.
export interface SSOSettings {
  enabled: boolean;
  configured: boolean;
  name: string;
  issuer: string;
  client_id: string;
  has_secret: boolean;
  scopes: string;
  username_claim: string;
  email_claim: string;
  name_claim: string;
  groups_claim: string;
  mappings: SSOMapping[];
  enforce_domains: string[];
  link_by_email: boolean;
  session_minutes: number;
  logout_at_provider: boolean;
  updated_at: number;
  updated_by: string;
  redirect_uri: string;
  backchannel_uri: string;
  post_logout_uri: string;
  public_url_set: boolean;
}

export interface SSOInput {
  enabled: boolean;
  name: string;
  issuer: string;
  client_id: string;
  client_secret: string;
  clear_secret: boolean;
  scopes: string;
  username_claim: string;
  email_claim: string;
  name_claim: string;
  groups_claim: string;
  mappings: { value: string; group_id: number }[];
  enforce_domains: string[];
  link_by_email: boolean;
  session_minutes: number;
  logout_at_provider: boolean;
}

// What the provider publishes, as the settings test reads it.
export interface SSOTest {
  issuer: string;
  scopes_supported: string[];
  end_session_endpoint: string;
  backchannel_logout_supported: boolean;
  authorization_endpoint?: string | null;
  claims_supported?: string[] | null;
}

// A membership of a single-sign-on account that an administrator granted by hand.
export interface ManualRight {
  user_id: number;
  username: string;
  display_name: string;
  group_id: number;
  group_name: string;
  expires_at: number | null;
  created_at: number;
}

export interface SCIMSettings {
  enabled: boolean;
  has_token: boolean;
  token_hint: string;
  token_at: number;
  token_by: string;
  last_used_at: number;
  base_url: string;
  token?: string;
}

export const identityApi = {
  sso: () => call<SSOSettings>('GET', '/settings/sso'),
  saveSSO: (body: SSOInput) => call<SSOSettings>('PUT', '/settings/sso', body),
  testSSO: (issuer: string) => call<SSOTest>('POST', '/settings/sso/test', { issuer }),
  manualRights: () => call<{ items: ManualRight[] }>('GET', '/settings/sso/manual-rights'),
  scim: () => call<SCIMSettings>('GET', '/settings/scim'),
  setSCIM: (enabled: boolean) => call<SCIMSettings>('PUT', '/settings/scim', { enabled }),
  issueSCIMToken: () => call<SCIMSettings>('POST', '/settings/scim/token'),
  revokeSCIMToken: () => call<SCIMSettings>('DELETE', '/settings/scim/token'),
};

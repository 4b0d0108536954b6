// Single sign-on and SCIM.
export { SCIM } from '../screens/identity/SCIM';
export { SSO } from '../screens/identity/SSO';
